/*
 * Scales a matrix by its global extremes and centres its columns, refusing input that is empty or
 * not finite. The steps depend on their order: the finiteness check comes before the extremes, the
 * means are taken from the scaled values, and a last check catches overflow. The parallel helpers
 * give each part its own result slot and merge the slots on the calling thread afterwards.
 */
#include "reducer/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "distance_kernels.hpp"
#include "reducer/parallel.hpp"

namespace vk::reducer {
namespace {

// Work is split into this many parts whatever the pool's size, so sums combine in one order.
constexpr std::size_t kParts = 64;

struct Extremes {
    float smallest;
    float largest;
};

Extremes total_order_extremes(const float* values, std::size_t count) {
    // Starting from values[0] makes an empty part harmless: with fewer than 64 values some parts
    // have no range, and they then repeat a real entry. This needs count to be at least 1.
    std::vector<Extremes> parts(kParts, Extremes{values[0], values[0]});
    parallel_for(0, kParts, 1, [&](std::size_t p) {
        Extremes e = parts[p];
        std::int32_t low = total_order_key(e.smallest);
        std::int32_t high = low;
        for (std::size_t i = part_begin(count, kParts, p); i < part_begin(count, kParts, p + 1);
             ++i) {
            // Comparing keys instead of floats ranks -0 below +0, so which zero is picked does not
            // depend on how the parts are merged.
            const std::int32_t key = total_order_key(values[i]);
            if (key < low) {
                low = key;
                e.smallest = values[i];
            }
            if (key > high) {
                high = key;
                e.largest = values[i];
            }
        }
        parts[p] = e;
    });
    Extremes result = parts[0];
    for (const Extremes& e : parts) {
        if (total_order_key(e.smallest) < total_order_key(result.smallest)) {
            result.smallest = e.smallest;
        }
        if (total_order_key(e.largest) > total_order_key(result.largest)) {
            result.largest = e.largest;
        }
    }
    return result;
}

// Column means, each accumulated in double precision over the rows and rounded once.
std::vector<float> column_means(const Matrix& x) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    // One row of d sums per part, so no two tasks add to the same element.
    std::vector<double> sums(kParts * d, 0.0);
    parallel_for(0, kParts, 1, [&](std::size_t p) {
        double* sum = sums.data() + p * d;
        for (std::size_t i = part_begin(n, kParts, p); i < part_begin(n, kParts, p + 1); ++i) {
            const float* row = x.data() + i * d;
            for (std::size_t c = 0; c < d; ++c) sum[c] += row[c];
        }
    });
    std::vector<float> means(d);
    for (std::size_t c = 0; c < d; ++c) {
        double total = 0.0;
        for (std::size_t p = 0; p < kParts; ++p) total += sums[p * d + c];
        means[c] = static_cast<float>(total / static_cast<double>(n));
    }
    return means;
}

// The position of the first value, in row-major order, that is NaN or infinite; `count` when
// every value is finite.
std::size_t first_non_finite(const float* values, std::size_t count) {
    // A part without a hit keeps count, which is larger than any index, so the minimum is the
    // earliest hit of all parts.
    std::vector<std::size_t> firsts(kParts, count);
    parallel_for(0, kParts, 1, [&](std::size_t p) {
        const std::size_t end = part_begin(count, kParts, p + 1);
        for (std::size_t i = part_begin(count, kParts, p); i < end; ++i) {
            if (!std::isfinite(values[i])) {
                firsts[p] = i;
                return;
            }
        }
    });
    return *std::min_element(firsts.begin(), firsts.end());
}

// Both numbers are zero-based: index 7 with 3 columns is row 2, column 1.
std::string position(std::size_t index, std::size_t cols) {
    return "row " + std::to_string(index / cols) + ", column " + std::to_string(index % cols);
}

// Meant for non-finite values only: a finite one would print as an infinity too.
std::string printed(float value) {
    if (std::isnan(value)) return "nan";
    return value > 0.0f ? "inf" : "-inf";
}

}  // namespace

std::optional<ReducerError> normalize_in_place(Matrix& x) {
    const std::size_t count = x.rows() * x.cols();
    const std::size_t cols = x.cols();
    if (count == 0) return ReducerError{"Failed to compute min or max of X: the array is empty"};
    // One NaN or infinity would make every normalised value non-finite and the layout
    // meaningless, so such input is refused.
    if (const std::size_t bad = first_non_finite(x.data(), count); bad < count) {
        return ReducerError{"X holds a non-finite value (" + printed(x.data()[bad]) + ") at " +
                            position(bad, cols)};
    }

    const Extremes e = total_order_extremes(x.data(), count);
    const float shift = e.smallest;
    float divisor = e.largest;
    // For entries -4, -2 and 0 the largest is 0, so the divisor becomes 0 - (-4) = 4 and the
    // results are 0, 0.5 and 1. If all entries are 0 the divisor stays 0 and the loop below only
    // subtracts. A negative largest entry is used as it is, which flips signs but keeps the
    // distances in proportion.
    if (divisor == 0.0f) divisor = e.largest - e.smallest;

    float* values = x.data();
    parallel_for(0, x.rows(), 256, [&](std::size_t i) {
        float* row = values + i * cols;
        if (divisor != 0.0f) {
            for (std::size_t c = 0; c < cols; ++c) row[c] = (row[c] - shift) / divisor;
        } else {
            for (std::size_t c = 0; c < cols; ++c) row[c] = row[c] - shift;
        }
    });

    const std::vector<float> means = column_means(x);
    parallel_for(0, x.rows(), 256, [&](std::size_t i) {
        float* row = values + i * cols;
        for (std::size_t c = 0; c < cols; ++c) row[c] -= means[c];
    });
    // Finite values whose range or ratio exceeds single precision overflow on the way.
    if (const std::size_t bad = first_non_finite(x.data(), count); bad < count) {
        // For example, 3e38 - (-3e38) = 6e38 exceeds the float maximum of about 3.4e38 and becomes
        // infinite. That makes the column's mean non-finite too, and centring spreads it down the
        // column, so one check after both loops finds it.
        return ReducerError{"normalising X overflows single precision at " + position(bad, cols)};
    }
    return std::nullopt;
}

std::variant<Matrix, ReducerError> normalized_copy(MatrixView data) {
    Matrix x(data.rows, data.cols);
    std::copy_n(data.data, data.rows * data.cols, x.data());
    // The work happens on the copy, so the caller's data stay unchanged even on failure.
    if (auto error = normalize_in_place(x)) return std::move(*error);
    return x;
}

}  // namespace vk::reducer
