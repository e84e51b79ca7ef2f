/*
 * Formats the message for each kind of broken check and throws it as an InternalFailure;
 * incompatible_shapes only builds text, which a caller can hand to fail_result.
 */
#include "failure.hpp"

#include <utility>

namespace vk {

// Records the constructing thread, so a handler running elsewhere can still tell where the failure
// arose.
InternalFailure::InternalFailure(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where), thread_(std::this_thread::get_id()) {}

void fail(std::string message, std::source_location where) {
    // Passing `where` on matters: the constructor's default would name this line instead of the
    // caller's check.
    throw InternalFailure(std::move(message), where);
}

void fail_result(std::string_view printed_error, std::source_location where) {
    throw InternalFailure("a required result was an error: " + std::string(printed_error), where);
}

std::string incompatible_shapes(std::string_view detail) {
    return "ShapeError: incompatible shapes (" + std::string(detail) + ")";
}

void fail_missing_value(std::source_location where) {
    throw InternalFailure("a required value was missing", where);
}

// Length comes before index; both are 64-bit integers, so swapped arguments would compile and
// misreport.
void fail_index_out_of_range(std::uint64_t length, std::uint64_t index,
                             std::source_location where) {
    throw InternalFailure("index out of range: the length is " + std::to_string(length) +
                              " but the index is " + std::to_string(index),
                          where);
}

// Compares nothing itself: the caller has already tested, and both values are only printed.
void fail_assertion(std::string_view message, std::uint64_t left, std::uint64_t right,
                    std::source_location where) {
    throw InternalFailure("assertion failed: " + std::string(message) + " (left: " +
                              std::to_string(left) + ", right: " + std::to_string(right) + ")",
                          where);
}

}  // namespace vk
