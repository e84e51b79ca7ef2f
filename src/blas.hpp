// The BLAS products the computations use, with the size rules they share. Both products throw
// std::bad_alloc when BLAS could not get its work memory. They may be called from several
// threads; the BLAS calls themselves then run one at a time.
#pragma once

#include <cstddef>
#include <span>

namespace vk {

// y = A · x for a row-major rows × cols matrix A. One cblas_sgemv call on the calling thread;
// a plain loop when a size is 0 or does not fit BLAS's 32-bit sizes (zeros for cols = 0).
void matrix_vector_product(const float* a, std::size_t rows, std::size_t cols, const float* x,
                           float* y);

// C = A · Bᵀ for row-major A (a_rows × cols) and B (b_rows × cols); C is a_rows × b_rows with
// leading dimension ldc. One cblas_sgemm call; a plain loop when a size does not fit.
void matrix_product_transposed(const float* a, std::size_t a_rows, const float* b,
                               std::size_t b_rows, std::size_t cols, float* c, std::size_t ldc);

// Σ x_i · x_i in single precision.
float dot(std::span<const float> x, std::span<const float> y);

// The BLAS library's own description of its build ("... SINGLE_THREADED ..." for the serial one).
const char* blas_configuration();

// The processor kind whose kernels the BLAS library runs ("Haswell", "Zen", "SkylakeX", ...).
// OPENBLAS_CORETYPE names an older kind to run its kernels instead.
const char* blas_core_name();

}  // namespace vk
