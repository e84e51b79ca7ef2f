// The contract between the selection engine and its strategies.
//
// For every sample it knows, a strategy reports the value its objective would take if that sample
// were added to the samples registered with it so far (utilities_into), and it learns about each
// pick through add_selected_sample. The engine adds strength × ln(max(utility, 1e-8)) per
// candidate. Utilities are written into a caller's buffer so that a run reuses one buffer per
// strategy instead of allocating one per pick.
#pragma once

#include <concepts>
#include <cstdint>
#include <source_location>
#include <vector>

namespace vk {

template <class S>
concept SelectionStrategy = requires(S s, const S cs, std::vector<float>& out, std::uint64_t i) {
    { cs.strength() } -> std::same_as<float>;
    cs.utilities_into(out);
    s.add_selected_sample(i);
};

// The strategies' shared message for an index they do not know, reported at the caller's check.
[[noreturn]] void fail_unknown_sample(std::uint64_t index, std::uint64_t count,
                                      std::source_location where = std::source_location::current());

}  // namespace vk
