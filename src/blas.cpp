#include "blas.hpp"

#include <cblas.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace vk {
namespace {

bool fits_blas(std::size_t size) {
    return size > 0 && size <= static_cast<std::size_t>(INT_MAX);
}

// OpenBLAS maps a work buffer of BUFFER_SIZE (128 MiB on x86-64) plus a page at the first product
// that needs one and keeps it for the process (the serial build has one table of buffers), but
// when the mapping fails it retries for ever: a process short of memory would hang in its first
// product. So before the first product, check that an allocation of that size succeeds, failing
// with bad_alloc otherwise, and let OpenBLAS take its buffer at once with a product large enough
// to need it. (No thread_local flag: a module's dynamic TLS is allocated at first use, and glibc
// aborts when that allocation fails.)
constexpr std::size_t kOpenBlasBufferBytes = (std::size_t{128} << 20) + 4096;

void ensure_blas_buffer() {
    static std::atomic<bool> taken{false};
    if (taken.load(std::memory_order_acquire)) return;
    {
        // Not touched, so it costs address space only.
        const std::unique_ptr<std::byte[]> probe(new (std::nothrow)
                                                     std::byte[kOpenBlasBufferBytes]);
        if (!probe) throw std::bad_alloc();
    }
    // Above the sizes that optimised builds hand to their small-matrix kernels without a buffer.
    constexpr int n = 128;
    const std::vector<float> a(n * n, 0.0f);
    std::vector<float> c(n * n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, a.data(), n,
                0.0f, c.data(), n);
    taken.store(true, std::memory_order_release);
}

// The serial OpenBLAS is not safe to call from several threads at once: with products running
// concurrently on the reducer's workers, some came out wrong (the neighbour search's
// same-result-on-any-pool test failed 3 times in 150 runs on a loaded machine; with the calls
// serialised, in none of 300). So every product takes this lock; callers keep their other
// work parallel.
std::mutex blas_calls;

}  // namespace

float dot(std::span<const float> x, std::span<const float> y) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < x.size(); ++j) sum += x[j] * y[j];
    return sum;
}

void matrix_vector_product(const float* a, std::size_t rows, std::size_t cols, const float* x,
                           float* y) {
    if (fits_blas(rows) && fits_blas(cols)) {
        const std::lock_guard serialised(blas_calls);
        ensure_blas_buffer();
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(cols),
                    1.0f, a, static_cast<int>(cols), x, 1, 0.0f, y, 1);
        return;
    }
    for (std::size_t i = 0; i < rows; ++i) y[i] = dot({a + i * cols, cols}, {x, cols});
}

void matrix_product_transposed(const float* a, std::size_t a_rows, const float* b,
                               std::size_t b_rows, std::size_t cols, float* c, std::size_t ldc) {
    if (fits_blas(a_rows) && fits_blas(b_rows) && fits_blas(cols) && fits_blas(ldc)) {
        const std::lock_guard serialised(blas_calls);
        ensure_blas_buffer();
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

// Other CBLAS libraries do not describe themselves.
const char* blas_configuration() {
#if VK_BLAS_IS_OPENBLAS
    return openblas_get_config();
#else
    return "CBLAS (not OpenBLAS)";
#endif
}

const char* blas_core_name() {
#if VK_BLAS_IS_OPENBLAS
    return openblas_get_corename();
#else
    return "unknown";
#endif
}

}  // namespace vk
