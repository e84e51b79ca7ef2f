#include "combination_selection.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "failure.hpp"

namespace vk {
namespace {

float contribution(float utility, float strength) {
    // Written so that NaN takes the floor too.
    const float floored = utility > CombinationSelection::kUtilityFloor
                              ? utility
                              : CombinationSelection::kUtilityFloor;
    return std::log(floored) * strength;
}

}  // namespace

void add_contribution(std::vector<float>& scores, std::span<const float> utilities,
                      float strength) {
    const std::size_t n = scores.size();
    const std::size_t m = utilities.size();
    if (m == n) {
        for (std::size_t i = 0; i < n; ++i)
            scores[i] = scores[i] + contribution(utilities[i], strength);
    } else if (m == 1) {
        const float c = contribution(utilities[0], strength);
        for (std::size_t i = 0; i < n; ++i) scores[i] = scores[i] + c;
    } else if (n == 1) {
        const float s = scores[0];
        scores.resize(m);
        for (std::size_t i = 0; i < m; ++i) scores[i] = s + contribution(utilities[i], strength);
    } else {
        fail_result(incompatible_shapes("scores of length " + std::to_string(n) +
                                        " and utilities of length " + std::to_string(m)));
    }
}

std::size_t best_candidate(std::span<const float> scores) {
    if (scores.empty()) fail_missing_value();
    std::size_t best = 0;
    float best_score = scores[0];
    for (std::size_t i = 1; i < scores.size(); ++i) {
        const float s = scores[i];
        if (s > best_score) {
            best = i;
            best_score = s;
        } else if (!(s <= best_score)) {  // unordered: one of them is NaN
            fail_missing_value();
        }
    }
    return best;
}

void CombinationSelection::add_weighting_strategy(std::vector<float> weights, float strength) {
    weighting_.emplace_back(std::move(weights), strength);
}

void CombinationSelection::add_diversifying_strategy(RowList embeddings, float strength) {
    DiversifyingStrategy strategy(std::move(embeddings), strength);
    diversifying_.push_back(std::move(strategy));
}

void CombinationSelection::add_balancing_strategy(Matrix class_distributions,
                                                  std::vector<float> target, float strength) {
    auto created =
        BalancingStrategy::create(std::move(class_distributions), {}, std::move(target), strength);
    if (auto* mismatch = std::get_if<DimensionMismatch>(&created)) {
        fail_result(mismatch->printed());
    }
    balancing_.push_back(std::get<BalancingStrategy>(std::move(created)));
}

std::vector<std::uint64_t> CombinationSelection::run_selection(std::uint64_t n_total_samples,
                                                               std::uint64_t n_samples_to_select) {
    std::vector<std::uint64_t> selected;
    if (n_samples_to_select == 0) return selected;
    if (n_total_samples >= kMaxCandidates) {
        fail("capacity overflow: a score vector of " + std::to_string(n_total_samples) +
             " floats does not fit in memory");
    }
    // The result is the one buffer that grows with n_samples_to_select. It starts small, so that
    // the picks' own failures (no candidate at all, an index a strategy does not know) come
    // first, as they would with any count. Once it has to grow, it takes the whole count: a
    // count that no memory can hold (2^63 picks, say) then fails with bad_alloc after a few
    // picks instead of after hours of registering them.
    constexpr std::uint64_t kFirstPicks = 4096;
    selected.reserve(std::min(n_samples_to_select, kFirstPicks));
    std::vector<float> scores;
    std::vector<float> utilities;
    // Indices picked in this run, each once, and a mark per candidate: exclusion then costs one
    // store per distinct pick, also when more picks are asked for than there are candidates.
    std::vector<std::uint64_t> excluded;
    std::vector<char> is_excluded;
    auto score_all = [&](const auto& strategies) {
        for (const auto& strategy : strategies) {
            strategy.utilities_into(utilities);
            add_contribution(scores, utilities, strategy.strength());
        }
    };
    auto register_all = [](auto& strategies, std::uint64_t pick) {
        for (auto& strategy : strategies) strategy.add_selected_sample(pick);
    };
    for (std::uint64_t iteration = 0; iteration < n_samples_to_select; ++iteration) {
        scores.assign(n_total_samples, 0.0f);
        score_all(weighting_);
        score_all(diversifying_);
        score_all(balancing_);
        for (const std::uint64_t done : excluded) scores[done] = kExclusionScore;
        const std::uint64_t pick = best_candidate(scores);
        register_all(weighting_, pick);
        register_all(diversifying_, pick);
        register_all(balancing_, pick);
        if (selected.size() == selected.capacity()) {
            if (n_samples_to_select > selected.max_size()) throw std::bad_alloc();
            selected.reserve(n_samples_to_select);
        }
        selected.push_back(pick);
        if (is_excluded.size() < scores.size()) is_excluded.resize(scores.size(), 0);
        if (!is_excluded[pick]) {
            is_excluded[pick] = 1;
            excluded.push_back(pick);
        }
    }
    return selected;
}

}  // namespace vk
