// The contract between the selection engine and its strategies.
//
// For every sample it knows, a strategy reports the value its objective would take if that sample
// were added to the samples registered with it so far (utilities_into), and it learns about each
// pick through add_selected_sample. The engine adds strength × ln(max(utility, 1e-8)) per
// candidate. Utilities are written into a caller's buffer so that a run reuses one buffer per
// strategy instead of allocating one per pick.
#pragma once

#include <concepts>
#include <cstddef>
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

// Optionally, a strategy whose utilities cost little to produce piecewise offers
// utility_blocks(): once per pick the engine takes such a source, and its fill(begin, end, out)
// writes the utilities of samples [begin, end) to out[0, end − begin), the values utilities_into
// gives. The engine then scores the candidates block by block in cache, without a vector of n
// utilities; a strategy without it is asked for utilities_into once per pick.
template <class S>
concept BlockwiseStrategy = SelectionStrategy<S> && requires(const S cs, std::size_t i, float* out) {
    { cs.size() } -> std::convertible_to<std::size_t>;
    cs.utility_blocks().fill(i, i, out);
};

// The strategies' shared message for an index they do not know, reported at the caller's check.
[[noreturn]] void fail_unknown_sample(std::uint64_t index, std::uint64_t count,
                                      std::source_location where = std::source_location::current());

}  // namespace vk
