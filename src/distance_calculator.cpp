#include "distance_calculator.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "distance_bounds.hpp"
#include "distance_kernels.hpp"
#include "failure.hpp"
#include "pick_screen.hpp"

namespace vk {
namespace {

// Rows measured at a time by the unscreened loop: their distances and entries stay in the
// first-level cache.
constexpr std::size_t kRowBlock = 512;

std::string shape(std::size_t rows, std::size_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// out[i] = D(row i, vector) for every row, directly.
void measure_all(const Matrix& rows, const float* vector, float* out) {
    squared_distances(vector, 1, rows.data(), rows.rows(), rows.cols(), out, 0);
    // The kernel writes plain squared distances; halving them here gives the D that the bounds are
    // proved for.
    for (std::size_t i = 0; i < rows.rows(); ++i) out[i] *= 0.5f;
}

// Rows screened at a time: the survivors' offsets of a block fit 16 bits.
constexpr std::size_t kScreenBlock = 4096;
// A block keeping at most one row in this many after its groups' test reads only those rows.
constexpr std::size_t kSparseShare = 8;

// Asks for every cache line of `row` ahead of its use.
void prefetch_row(std::span<const float> row) {
    // 64 bytes hold 16 floats, so a row of 40 values is requested at offsets 0, 16 and 32.
    constexpr std::size_t kLine = 64 / sizeof(float);
    for (std::size_t j = 0; j < row.size(); j += kLine) __builtin_prefetch(row.data() + j);
}

// min_distances[i] = D(row i, pick) where that is smaller, for the rows i = begin + offsets[k],
// k < count, each lowered row moving into `group` when there are groups. The rows lie scattered:
// each is asked for a few rows before it is measured.
void lower_rows(const Matrix& rows, const float* pick, std::size_t begin,
                const std::uint16_t* offsets, std::size_t count, std::span<float> min_distances,
                NearestPicks* groups, std::uint32_t group) {
    constexpr std::size_t kAhead = 4;
    for (std::size_t k = 0; k < std::min(kAhead, count); ++k) {
        prefetch_row(rows.row(begin + offsets[k]));
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (k + kAhead < count) prefetch_row(rows.row(begin + offsets[k + kAhead]));
        const std::size_t i = begin + offsets[k];
        const float distance = half_squared_distance(rows.row(i).data(), pick, rows.cols());
        if (min_distances[i] > distance) {
            min_distances[i] = distance;
            if (groups != nullptr) groups->move(i, group);
        }
    }
}

}  // namespace

DistanceCalculator::DistanceCalculator(RowList rows, ScreenSettings screen)
    : DistanceCalculator(matrix_of_rows(std::move(rows)), screen) {}

DistanceCalculator::DistanceCalculator(Matrix embeddings, ScreenSettings screen)
    : embeddings_(std::move(embeddings)) {
    // Reads the member, because the parameter has already been moved from.
    if (screen.applies_to(dimensions())) codes_ = RowCodes(embeddings_.view());
}

void DistanceCalculator::check_index(std::uint64_t index) const {
    if (index >= size()) fail_index_out_of_range(size(), index);
}

std::vector<float> DistanceCalculator::distances_from_sample(std::uint64_t index) const {
    check_index(index);
    std::vector<float> out(size());
    distances_from_sample(index, out);
    return out;
}

// The caller provides room for size() floats in `out`.
void DistanceCalculator::distances_from_sample(std::uint64_t index, std::span<float> out) const {
    check_index(index);
    measure_all(embeddings_, embeddings_.row(index).data(), out.data());
}

void DistanceCalculator::check_query_width(std::size_t width) const {
    if (width != dimensions()) {
        // The query is reported as a column: 5 values against 10 rows of 4 give "10 x 4 and 5 x
        // 1".
        fail("the operands are not compatible for matrix multiplication: " +
             shape(size(), dimensions()) + " and " + shape(width, 1));
    }
}

std::vector<float> DistanceCalculator::distances_to_query(std::span<const float> query) const {
    check_query_width(query.size());
    std::vector<float> out(size());
    measure_all(embeddings_, query.data(), out.data());
    return out;
}

std::size_t DistanceCalculator::lower_min_distances(std::uint64_t index,
                                                    std::span<float> min_distances,
                                                    NearestPicks* groups) const {
    check_index(index);
    const std::size_t n = size();
    const std::size_t d = dimensions();
    const float* pick = embeddings_.row(index).data();
    if (groups != nullptr && groups->rows() != n) {
        fail_assertion("the groups hold as many rows as the calculator", groups->rows(), n);
    }
    const std::uint32_t group = groups != nullptr ? groups->open(index) : NearestPicks::kNone;
    if (!screened()) {
        // Every row measured; the groups only follow.
        float distances[kRowBlock];
        for (std::size_t begin = 0; begin < n; begin += kRowBlock) {
            const std::size_t count = std::min(kRowBlock, n - begin);
            squared_distances(pick, 1, embeddings_.row(begin).data(), count, d, distances, 0);
            for (std::size_t r = 0; r < count; ++r) {
                const float distance = 0.5f * distances[r];
                if (min_distances[begin + r] > distance) {
                    min_distances[begin + r] = distance;
                    if (groups != nullptr) groups->move(begin + r, group);
                }
            }
        }
        return n;
    }
    // The pick coded finely: the bounds then lose about one row's coding error, not two.
    FineQuery query;
    codes_.code_fine_query(embeddings_.row(index), query);
    const DistanceBounds bounds(d);
    const PickScreen screen{codes_, query, bounds, min_distances.data()};
    const bool testing = groups != nullptr && groups->worth_testing();
    std::vector<float> limits;
    if (testing) groups->limits(embeddings_, pick, bounds, limits);
    std::uint16_t survivors[kScreenBlock];
    std::uint16_t kept[kScreenBlock + 8];
    std::size_t measured = 0;
    std::size_t passed_over = 0;
    for (std::size_t begin = 0; begin < n; begin += kScreenBlock) {
        const std::size_t count = std::min(kScreenBlock, n - begin);
        std::size_t found = 0;
        const std::size_t remaining =
            testing ? rows_not_passed_over(groups->groups(), min_distances.data(), limits.data(),
                                           begin, count, kept)
                    : count;
        // Scattered rows read about as slowly as all of them unless they are few (a tenth of
        // 1,000,000 rows of 384 codes read in a fifth of the time of all, half of them in all
        // of it): a block with more kept rows is screened whole.
        if (remaining * kSparseShare > count) {
            found = screen_rows(screen, begin, count, survivors);
        } else {
            found = screen_listed_rows(screen, begin, kept, remaining, survivors);
            passed_over += count - remaining;
        }
        lower_rows(embeddings_, pick, begin, survivors, found, min_distances, groups, group);
        measured += found;
    }
    if (testing) groups->record_test(passed_over, n);
    return measured;
}

}  // namespace vk
