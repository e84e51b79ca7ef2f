// Helpers shared by the native tests.
#pragma once

#include <string>
#include <vector>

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

}  // namespace vk::testing
