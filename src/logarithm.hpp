// The natural logarithm of many floats at once, equal to the C library's logf for every input.
//
// The selection engine and the balancing strategy take the single-precision logarithm of every
// candidate in every pick, so the logarithm is most of their work. The C library on x86-64
// (glibc 2.27 and later) computes logf in double precision from a 16-entry table and a cubic
// polynomial, and rounds once to float; it picks an FMA build on processors with FMA and an SSE2
// build elsewhere, and the two give the same float for every input (checked over all 2^32
// inputs). The vector forms here (AVX2, and AVX-512 where the kernel level allows it) evaluate
// that same algorithm, the same operations in the same order with the same fused multiply-adds,
// eight lanes at a time, and so return the C library's value bit for bit:
// bench/bench_selection.cpp --check-logarithm compares them with logf on all 2^32 inputs. Should
// the C library ever compute another value (a different library, a correctly rounded logf), a check
// at first use against a set of inputs that the algorithm rounds away from the nearest float
// notices, and every call then goes to logf itself.
#pragma once

#include <cstddef>

namespace vk {

// values[i] = logf(values[i]) for every i, the C library's result bit for bit: through a vector
// form where the kernel level allows AVX2 and the C library agrees with it, through logf
// otherwise.
void log_in_place(float* values, std::size_t count) noexcept;

// scores[i] = scores[i] + logf(max(utilities[i], floor)) × strength for every i, where the
// maximum takes the floor also for a NaN utility: the selection engine's contribution of one
// strategy, in one pass.
void add_floored_logs(float* scores, const float* utilities, std::size_t count, float floor,
                      float strength) noexcept;

// The vector form that log_in_place, and the kernels that take logarithms among other work
// (vector_logarithm.hpp), use in this process: the best the kernel level allows, provided the C
// library agrees with it; none when logf itself is called.
enum class VectorLogarithm { none, avx2, avx512 };
VectorLogarithm vector_logarithm_form() noexcept;
bool vector_logarithm_active() noexcept;

// The AVX2 form and the AVX-512 form alone, whatever the kernel level and the C library; for the
// checks. They need a processor with AVX2 and FMA, and with AVX-512 F.
void vector_log_in_place(float* values, std::size_t count) noexcept;
void vector_log_in_place_avx512(float* values, std::size_t count) noexcept;

}  // namespace vk
