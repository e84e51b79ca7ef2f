// Helpers shared by the native tests.
#pragma once

#include <omp.h>

#include <limits>
#include <string>
#include <vector>

#include "distance_calculator.hpp"
#include "failure.hpp"
#include "matrix.hpp"

namespace vk::testing {

using Rows = std::vector<std::vector<float>>;

inline RowList row_list(const Rows& rows) {
    RowList list;
    for (const auto& row : rows) {
        list.append_values(row);
        list.end_row();
    }
    return list;
}

// Distances one row at a time (one matrix–vector product each), and in tiles of one row each
// (a budget of one byte), so that both ways of computing distances meet every case.
inline const DistanceTiling kPerRow{.min_rows = std::numeric_limits<std::size_t>::max()};
inline const DistanceTiling kSmallTiles{.max_tile_bytes = 1, .min_rows = 1};

inline Matrix matrix(const Rows& rows) {
    return *row_list(rows).take_matrix();
}

// Runs `call` and returns the message of the internal failure it raised, or "no failure".
template <class F>
std::string failure_of(F&& call) {
    try {
        call();
    } catch (const InternalFailure& failure) {
        return failure.message();
    }
    return "no failure";
}

// Runs `body` with a pool of `threads` workers, restoring the default afterwards.
template <class Body>
auto with_threads(int threads, Body&& body) {
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    auto result = body();
    omp_set_num_threads(previous);
    return result;
}

}  // namespace vk::testing
