#include "exact_distance.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "failure.hpp"
#include "float_lanes.hpp"

namespace vk {

Matrix matrix_of_rows(RowList rows) {
    if (auto uneven = rows.first_uneven_row()) {
        fail_result(incompatible_shapes(
            "row " + std::to_string(*uneven) + " has " + std::to_string(rows.row_length(*uneven)) +
            " values, row 0 has " + std::to_string(rows.row_length(0))));
    }
    return *std::move(rows).take_matrix();
}

std::vector<float> finite_column_means(const Matrix& rows) {
    const std::size_t d = rows.cols();
    std::vector<double> sums(d, 0.0);
    for (std::size_t i = 0; i < rows.rows(); ++i) {
        const auto row = rows.row(i);
        for (std::size_t c = 0; c < d; ++c) sums[c] += row[c];
    }
    std::vector<float> means(d, 0.0f);
    for (std::size_t c = 0; c < d; ++c) {
        const auto mean = static_cast<float>(sums[c] / static_cast<double>(rows.rows()));
        if (std::isfinite(sums[c]) && std::isfinite(mean)) means[c] = mean;
    }
    return means;
}

void subtract_from_rows(Matrix& rows, std::span<const float> centre) {
    for (std::size_t i = 0; i < rows.rows(); ++i) subtract(rows.row(i), centre, rows.row(i));
}

void subtract(std::span<const float> row, std::span<const float> centre, std::span<float> out) {
    for (std::size_t c = 0; c < row.size(); ++c) out[c] = row[c] - centre[c];
}

float squared_distance(std::span<const float> a, std::span<const float> b) {
    // Four independent lanes of partial sums, then a fixed tree: the same bits on every x86-64.
    const std::size_t d = a.size();
    Lanes sums{};
    std::size_t c = 0;
    for (; c + 4 <= d; c += 4) {
        const Lanes difference = load_lanes(a.data() + c) - load_lanes(b.data() + c);
        sums += difference * difference;
    }
    float tail = 0.0f;
    for (; c < d; ++c) {
        const float difference = a[c] - b[c];
        tail += difference * difference;
    }
    return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + tail;
}

float expansion_error_bound(std::size_t width, float half_norm_a, float half_norm_b) {
    // |a·b| ≤ ½‖a‖² + ½‖b‖²; each of the three sums of `width` terms errs by at most
    // width·u times its terms' magnitude, and the two additions by u times theirs (u = 2⁻²⁴).
    constexpr double kUnitRoundoff = 1.0 / 16777216.0;
    const double magnitude = static_cast<double>(half_norm_a) + static_cast<double>(half_norm_b);
    return static_cast<float>((2.0 * static_cast<double>(width) + 8.0) * kUnitRoundoff * magnitude *
                              1.0001);
}

}  // namespace vk
