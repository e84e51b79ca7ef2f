// Helpers shared by the native tests.
#pragma once

#include <omp.h>

#include <limits>
#include <string>
#include <vector>

#include "code_screen.hpp"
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

// Similarity and typicality with their screen and without: both must give the same bits.
inline constexpr Screening kScreenings[] = {Screening::codes, Screening::off};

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
