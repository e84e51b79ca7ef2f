#include "blas.hpp"

#include <cblas.h>

#include <climits>

namespace vk {
namespace {

bool fits_blas(std::size_t size) {
    return size > 0 && size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

float dot(std::span<const float> x, std::span<const float> y) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < x.size(); ++j) sum += x[j] * y[j];
    return sum;
}

void matrix_vector_product(const float* a, std::size_t rows, std::size_t cols, const float* x,
                           float* y) {
    if (fits_blas(rows) && fits_blas(cols)) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(cols),
                    1.0f, a, static_cast<int>(cols), x, 1, 0.0f, y, 1);
        return;
    }
    for (std::size_t i = 0; i < rows; ++i) y[i] = dot({a + i * cols, cols}, {x, cols});
}

void matrix_product_transposed(const float* a, std::size_t a_rows, const float* b,
                               std::size_t b_rows, std::size_t cols, float* c, std::size_t ldc) {
    if (fits_blas(a_rows) && fits_blas(b_rows) && fits_blas(cols) && fits_blas(ldc)) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(a_rows),
                    static_cast<int>(b_rows), static_cast<int>(cols), 1.0f, a,
                    static_cast<int>(cols), b, static_cast<int>(cols), 0.0f, c,
                    static_cast<int>(ldc));
        return;
    }
    for (std::size_t i = 0; i < a_rows; ++i) {
        for (std::size_t j = 0; j < b_rows; ++j) {
            c[i * ldc + j] = dot({a + i * cols, cols}, {b + j * cols, cols});
        }
    }
}

const char* blas_configuration() {
    return openblas_get_config();
}

}  // namespace vk
