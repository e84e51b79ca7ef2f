// Internal failures: broken preconditions inside a computation.
//
// A failure is a C++ exception that carries a fixed-format message and the source location of
// the failing check. It unwinds to the single call boundary of the Python door, which reports it
// on standard error and raises it as the module's internal-failure exception. Ordinary errors
// (bad user input the interface expects) never use this path.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace vk {

class InternalFailure : public std::exception {
  public:
    explicit InternalFailure(std::string message,
                             std::source_location where = std::source_location::current());

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }
    std::thread::id thread() const noexcept { return thread_; }

  private:
    std::string message_;
    std::source_location where_;
    std::thread::id thread_;
};

// A check with a message of its own (the strategies' index messages, for instance).
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// An operation that must succeed returned an error; `printed_error` is its printed form,
// e.g. "DimensionMismatch(3, 4)".
[[noreturn]] void fail_result(std::string_view printed_error,
                              std::source_location where = std::source_location::current());

// The printed form of the shape error of element-wise and matrix operations.
std::string incompatible_shapes(std::string_view detail);

// A value that must exist was absent: an order between two numbers when one is NaN, a
// candidate when there is none, the mean of nothing.
[[noreturn]] void fail_missing_value(std::source_location where = std::source_location::current());

// An index at or beyond the length of a vector, matrix or list.
[[noreturn]] void fail_index_out_of_range(
    std::uint64_t length, std::uint64_t index,
    std::source_location where = std::source_location::current());

// An equality or inequality check with a message of the caller's, reporting both values.
[[noreturn]] void fail_assertion(std::string_view message, std::uint64_t left, std::uint64_t right,
                                 std::source_location where = std::source_location::current());

}  // namespace vk
