#include "combination_selection.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "failure.hpp"
#include "logarithm.hpp"
#include "strategy.hpp"

namespace vk {
namespace {

// Candidates scored together: their scores, utilities and exclusion marks stay in the first
// level cache while every strategy adds its part.
constexpr std::size_t kBlock = 2048;

float contribution(float utility, float strength) {
    // Written so that NaN takes the floor too.
    const float floored = utility > CombinationSelection::kUtilityFloor
                              ? utility
                              : CombinationSelection::kUtilityFloor;
    return std::log(floored) * strength;
}

// One strategy's part of a pick: strength × ln(max(u_i, 1e-8)) for every candidate, from one of
// three sources.
struct Term {
    float strength = 0.0f;
    std::size_t length = 0;
    // A strategy of one sample among more candidates: the same contribution for every one.
    bool repeated = false;
    float repeated_contribution = 0.0f;
    // The utilities of every candidate, from utilities_into.
    const float* utilities = nullptr;
    // Or a source that fills a block of them.
    const void* source = nullptr;
    void (*fill)(const void* source, std::size_t begin, std::size_t end, float* out) = nullptr;
    // Optionally, from a source that offers them: upper bounds of a block's utilities, and the
    // utilities of scattered candidates (see choose_by_bounds).
    void (*fill_bounds)(const void* source, std::size_t begin, std::size_t end,
                        float* out) = nullptr;
    void (*fill_at)(const void* source, const std::size_t* indices, std::size_t count,
                    float* out) = nullptr;
};

// The score length that adding a contribution of `length` to scores of `scores_length` gives,
// or the incompatible-shapes failure: a length-1 operand is repeated to the other's length.
std::size_t combined_length(std::size_t scores_length, std::size_t length) {
    if (length == scores_length || length == 1) return scores_length;
    if (scores_length == 1) return length;
    fail_result(incompatible_shapes("scores of length " + std::to_string(scores_length) +
                                    " and utilities of length " + std::to_string(length)));
}

// values[j] = value where excluded[j] is set; sixteen marks tested at a time. Returns the first
// such j, or count when there is none.
std::size_t assign_marked(float* values, const char* excluded, std::size_t count, float value) {
    std::size_t first = count;
    std::size_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m128i marks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(excluded + j));
        int set = _mm_movemask_epi8(_mm_cmpeq_epi8(marks, _mm_setzero_si128())) ^ 0xffff;
        if (set != 0 && first == count) first = j + __builtin_ctz(set);
        while (set != 0) {
            values[j + __builtin_ctz(set)] = value;
            set &= set - 1;
        }
    }
    for (; j < count; ++j) {
        if (excluded[j]) {
            values[j] = value;
            if (first == count) first = j;
        }
    }
    return first;
}

// scores[j] = the exclusion value where excluded[j] is set.
void exclude_marked(float* scores, const char* excluded, std::size_t count) {
    assign_marked(scores, excluded, count, CombinationSelection::kExclusionScore);
}

// The highest of count ≥ 1 scores, or NaN when one of them is NaN. SSE2, the x86-64 baseline:
// exact at every kernel level.
float block_maximum(const float* scores, std::size_t count) {
    __m128 maximum = _mm_set1_ps(scores[0]);
    __m128 unordered = _mm_setzero_ps();
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m128 s = _mm_loadu_ps(scores + j);
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(s, s));
        maximum = _mm_max_ps(s, maximum);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, maximum);
    float result = lanes[0];
    for (const float lane : lanes) result = lane > result ? lane : result;
    bool nan = _mm_movemask_ps(unordered) != 0;
    for (; j < count; ++j) {
        const float s = scores[j];
        nan |= s != s;
        result = s > result ? s : result;
    }
    return nan ? std::numeric_limits<float>::quiet_NaN() : result;
}

// Folds a block into the best score so far: a score replaces it only when strictly greater, so
// the lowest index wins among equals. Returns false when a score is NaN.
bool choose_in_block(const float* scores, std::size_t count, std::size_t first_index,
                     bool& have_best, float& best_score, std::size_t& best) {
    const float block_max = block_maximum(scores, count);
    if (block_max != block_max) return false;
    if (have_best && !(block_max > best_score)) return true;
    std::size_t j = 0;
    while (!(scores[j] == block_max)) ++j;
    have_best = true;
    best_score = block_max;
    best = first_index + j;
    return true;
}

// The utilities of candidates [begin, begin + count) of a term that is not repeated.
const float* term_utilities(const Term& term, std::size_t begin, std::size_t count,
                            std::vector<float>& buffer) {
    if (term.utilities != nullptr) return term.utilities + begin;
    term.fill(term.source, begin, begin + count, buffer.data());
    return buffer.data();
}

// scores[j] = scores[j] + the contribution of each of terms [first, last) in order, for the
// candidates [begin, begin + count).
void add_terms(const std::vector<Term>& terms, std::size_t first, std::size_t last,
               std::size_t begin, std::size_t count, float* scores, std::vector<float>& utilities) {
    for (std::size_t t = first; t < last; ++t) {
        const Term& term = terms[t];
        if (term.repeated) {
            const float c = term.repeated_contribution;
            for (std::size_t j = 0; j < count; ++j) scores[j] = scores[j] + c;
            continue;
        }
        const float* u = term_utilities(term, begin, count, utilities);
        add_floored_logs(scores, u, count, CombinationSelection::kUtilityFloor, term.strength);
    }
}

// The pick by the scores as defined: every candidate's sum over the terms, block by block, then
// exclusion and the first highest score. Fails with missing value on a NaN score among two or
// more candidates.
std::size_t choose_by_scores(const std::vector<Term>& terms, std::size_t length,
                             const std::vector<char>& is_excluded, std::vector<float>& scores,
                             std::vector<float>& utilities) {
    bool have_best = false;
    float best_score = 0.0f;
    std::size_t best = 0;
    for (std::size_t begin = 0; begin < length; begin += kBlock) {
        const std::size_t count = std::min(kBlock, length - begin);
        std::fill_n(scores.data(), count, 0.0f);
        add_terms(terms, 0, terms.size(), begin, count, scores.data(), utilities);
        exclude_marked(scores.data(), is_excluded.data() + begin, count);
        // A single candidate is chosen without a comparison, whatever its score.
        if (length == 1) return 0;
        if (!choose_in_block(scores.data(), count, begin, have_best, best_score, best)) {
            fail_missing_value();
        }
    }
    return best;
}

// Whether a term can be scored through bounds of its utilities: with 0 < s < ∞ its contribution
// ln(max(u, 1e-8)) × s does not decrease as u grows, and it is finite for the utilities of the
// sources that offer bounds (a balancing utility is at most about 1e10, or NaN, which takes the
// floor).
bool boundable(const Term& term) {
    return term.fill_bounds != nullptr && !term.repeated && term.strength > 0.0f &&
           term.strength <= std::numeric_limits<float>::max();
}

// The block positions j ≥ from with values[j] > bound, in order; four at a time.
void append_above(const float* values, std::size_t from, std::size_t count, float bound,
                  std::vector<std::size_t>& out) {
    const __m128 bounds = _mm_set1_ps(bound);
    std::size_t j = from;
    for (; j + 4 <= count; j += 4) {
        int set = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(values + j), bounds));
        while (set != 0) {
            out.push_back(j + static_cast<std::size_t>(__builtin_ctz(set)));
            set &= set - 1;
        }
    }
    for (; j < count; ++j) {
        if (values[j] > bound) out.push_back(j);
    }
}

bool any_nan(const float* values, std::size_t count) {
    __m128 unordered = _mm_setzero_ps();
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m128 v = _mm_loadu_ps(values + j);
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
    }
    bool nan = _mm_movemask_ps(unordered) != 0;
    for (; j < count; ++j) nan |= values[j] != values[j];
    return nan;
}

// Buffers of choose_by_bounds, kept across picks.
struct BoundScratch {
    std::vector<float> partial = std::vector<float>(kBlock);
    std::vector<float> bounds = std::vector<float>(kBlock);
    std::vector<std::size_t> positions;
    std::vector<std::size_t> indices;
    std::vector<float> exact;
    std::vector<float> utilities;
};

// The pick by the scores, as choose_by_scores makes it, when terms [first_bounded, end) are
// boundable and there are two or more candidates. Per block: P, the exact sum of the terms before
// first_bounded; then SB = P plus, term by term, the contribution of each utility's upper bound.
// SB is at least the score: logf does not decrease (checked over every float, with the check of
// the vector logarithm that the engine relies on), and rounded products with s > 0 and rounded
// sums keep the order of their operands. An excluded candidate's SB is its score, the exclusion
// value. The blocks are taken in index order, and a candidate replaces the best of the earlier
// ones only with a strictly greater score; so one whose SB is not above that best cannot be the
// first highest, and only the others get their exact score, the same sum in the same order
// (their utilities through fill_at, which gives the bits of fill). A NaN in P, which would make a
// score NaN (the bounded contributions are finite), sends the block to the plain computation,
// which fails at its choice as the definition wants; so does a block where bounds leave more
// than a quarter of the candidates, where scoring all of them costs less. Either way a block's
// candidates are folded into the best in index order by the same rule.
std::size_t choose_by_bounds(const std::vector<Term>& terms, std::size_t first_bounded,
                             std::size_t length, const std::vector<char>& is_excluded,
                             std::vector<float>& utilities, BoundScratch& scratch) {
    constexpr float floor = CombinationSelection::kUtilityFloor;
    float* const partial = scratch.partial.data();
    float* const bounds = scratch.bounds.data();
    bool have_best = false;
    float best_score = 0.0f;
    std::size_t best = 0;
    // The exact scores of the candidates begin + positions[c], in scratch.exact.
    const auto score_exactly = [&](std::size_t begin, const std::vector<std::size_t>& positions) {
        const std::size_t found = positions.size();
        scratch.indices.resize(found);
        scratch.exact.resize(found);
        scratch.utilities.resize(found);
        for (std::size_t c = 0; c < found; ++c) {
            scratch.indices[c] = begin + positions[c];
            scratch.exact[c] = partial[positions[c]];
        }
        for (std::size_t t = first_bounded; t < terms.size(); ++t) {
            terms[t].fill_at(terms[t].source, scratch.indices.data(), found,
                             scratch.utilities.data());
            add_floored_logs(scratch.exact.data(), scratch.utilities.data(), found, floor,
                             terms[t].strength);
        }
        for (std::size_t c = 0; c < found; ++c) {
            if (is_excluded[scratch.indices[c]]) {
                scratch.exact[c] = CombinationSelection::kExclusionScore;
            }
        }
    };
    // Where the bounds leave most candidates of the first blocks, they are not worth their cost
    // in this pick (as for a balancing strategy alone, whose candidates differ by about what the
    // bound gives away), and the remaining blocks are scored plainly.
    constexpr std::size_t kTrialBlocks = 8;
    std::size_t blocks = 0, plain_blocks = 0;
    for (std::size_t begin = 0; begin < length; begin += kBlock) {
        const std::size_t count = std::min(kBlock, length - begin);
        std::fill_n(partial, count, 0.0f);
        add_terms(terms, 0, first_bounded, begin, count, partial, utilities);
        const auto plain_block = [&] {
            add_terms(terms, first_bounded, terms.size(), begin, count, partial, utilities);
            exclude_marked(partial, is_excluded.data() + begin, count);
            if (!choose_in_block(partial, count, begin, have_best, best_score, best)) {
                fail_missing_value();
            }
            ++plain_blocks;
        };
        const bool worth_it = blocks < kTrialBlocks || 2 * plain_blocks <= blocks;
        ++blocks;
        if (!worth_it || any_nan(partial, count)) {
            plain_block();
            continue;
        }
        std::copy_n(partial, count, bounds);
        for (std::size_t t = first_bounded; t < terms.size(); ++t) {
            terms[t].fill_bounds(terms[t].source, begin, begin + count, utilities.data());
            add_floored_logs(bounds, utilities.data(), count, floor, terms[t].strength);
        }
        exclude_marked(bounds, is_excluded.data() + begin, count);
        std::size_t from = 0;
        if (!have_best) {  // the first candidate is the first best, whatever its score
            scratch.positions.assign(1, 0);
            score_exactly(begin, scratch.positions);
            have_best = true;
            best_score = scratch.exact[0];
            best = begin;
            from = 1;
        }
        scratch.positions.clear();
        append_above(bounds, from, count, best_score, scratch.positions);
        if (scratch.positions.size() > count / 4) {
            plain_block();
            continue;
        }
        score_exactly(begin, scratch.positions);
        for (std::size_t c = 0; c < scratch.positions.size(); ++c) {
            const float score = scratch.exact[c];
            if (score != score) fail_missing_value();
            if (score > best_score) {
                best_score = score;
                best = begin + scratch.positions[c];
            }
        }
    }
    return best;
}

// Appends (first_index + j, values[j]) for every values[j] ≥ bound, in order; four at a time.
void append_at_least(const float* values, std::size_t count, float bound, std::size_t first_index,
                     std::vector<std::pair<std::size_t, float>>& out) {
    const __m128 bounds = _mm_set1_ps(bound);
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        int set = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(values + j), bounds));
        while (set != 0) {
            const std::size_t at = j + static_cast<std::size_t>(__builtin_ctz(set));
            out.emplace_back(first_index + at, values[at]);
            set &= set - 1;
        }
    }
    for (; j < count; ++j) {
        if (values[j] >= bound) out.emplace_back(first_index + j, values[j]);
    }
}

// The pick when one strategy of positive finite strength s scores alone, without most of the
// logarithms. Each score is 0 + ln(v_i) · s with v_i = max(u_i, 1e-8), a non-decreasing function
// of v_i: logf does not decrease (checked over every float, with the check of the vector
// logarithm that gates this path), and rounding keeps the order of products with s > 0 and of
// sums. So with v* the largest v of the candidates not excluded, every candidate below
// thr = v* · near_factor scores at most score(thr); when that is below score(v*), only the
// candidates at or above thr can be the first highest, and only they are scored. Returns false,
// to score every candidate, when it cannot tell: too many candidates near v*, or
// score(thr) = score(v*). On success, sets near_factor for the next pick: as close to 1 as
// keeps score(thr) < score(v*) by a few units in the last place for a v* like this one's.
bool choose_by_utility(const Term& term, std::size_t length, const std::vector<char>& is_excluded,
                       std::vector<float>& floored, std::vector<float>& utilities,
                       float& near_factor, std::size_t& pick) {
    const float strength = term.strength;
    if (term.repeated || length < 2 || !(strength > 0.0f) || std::isinf(strength) ||
        !vector_logarithm_active()) {
        return false;
    }
    constexpr std::size_t kMaxNear = 16384;
    const float floor = CombinationSelection::kUtilityFloor;
    const float excluded_value = -std::numeric_limits<float>::infinity();
    // Candidates with v at or above near_factor times the largest v so far, in index order.
    std::vector<std::pair<std::size_t, float>> near;
    float largest = excluded_value;
    std::size_t first_excluded = length;
    for (std::size_t begin = 0; begin < length; begin += kBlock) {
        const std::size_t count = std::min(kBlock, length - begin);
        const float* u = term_utilities(term, begin, count, utilities);
        const char* excluded = is_excluded.data() + begin;
        for (std::size_t j = 0; j < count; ++j) {
            floored[j] = u[j] > floor ? u[j] : floor;  // NaN takes the floor
        }
        const std::size_t marked = assign_marked(floored.data(), excluded, count, excluded_value);
        if (marked < count && first_excluded == length) first_excluded = begin + marked;
        const float block_largest = block_maximum(floored.data(), count);
        if (!(block_largest >= largest * near_factor)) continue;
        if (block_largest > largest) {
            largest = block_largest;
            const float keep = largest * near_factor;
            std::erase_if(near, [keep](const auto& entry) { return entry.second < keep; });
        }
        append_at_least(floored.data(), count, largest * near_factor, begin, near);
        if (near.size() > kMaxNear) return false;
    }
    if (largest == excluded_value) {  // every candidate excluded: all score the exclusion value
        pick = 0;
        return true;
    }
    const auto score = [strength](float v) { return 0.0f + std::log(v) * strength; };
    const float best_score = score(largest);
    if (std::isinf(largest) || !(score(largest * near_factor) < best_score)) return false;
    std::size_t best = length;
    for (const auto& [index, v] : near) {
        if (score(v) == best_score) {
            best = index;
            break;
        }
    }
    // Excluded candidates score the exclusion value: a score below it loses to the first of
    // them, an equal one ties with it.
    const float exclusion = CombinationSelection::kExclusionScore;
    if (best_score < exclusion || (best_score == exclusion && first_excluded < best)) {
        best = first_excluded;
    }
    pick = best;
    // Scores a relative step δ apart differ by about δ · s against a unit in the last place of
    // |ln v| · s · 2^-23: δ = (|ln v*| + 1) · 2^-20 leaves a margin of four or more.
    const float step =
        std::clamp((std::fabs(std::log(largest)) + 1.0f) * 0x1p-20f, 0x1p-22f, 0x1p-12f);
    near_factor = 1.0f - step;
    return true;
}

}  // namespace

void CombinationSelection::add_weighting_strategy(std::vector<float> weights, float strength) {
    weighting_.emplace_back(std::move(weights), strength);
}

void CombinationSelection::add_diversifying_strategy(RowList embeddings, float strength,
                                                     ScreenSettings screen) {
    DiversifyingStrategy strategy(std::move(embeddings), strength, screen);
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

namespace {

// A block source that may also offer upper bounds of its utilities and the utilities of scattered
// samples (see BalancingStrategy::UtilityBlocks).
template <class Source>
concept BoundedBlocks = requires(const Source& source, std::size_t i, const std::size_t* at,
                                 float* out) {
    { source.bounded() } -> std::convertible_to<bool>;
    source.fill_bounds(i, i, out);
    source.fill_at(at, i, out);
};

// The per-pick state of one kind of strategy: the block sources of strategies that offer them,
// the utility vectors of the others (kept across picks to reuse their memory).
template <class Strategy>
struct KindTerms {
    using Source = decltype(std::declval<const Strategy&>().utility_blocks());
    std::vector<Source> sources;
};

template <class Strategy>
requires(!BlockwiseStrategy<Strategy>) struct KindTerms<Strategy> {
    std::vector<std::vector<float>> utilities;
};

// Appends the terms of one kind, in insertion order, and folds their lengths into
// `scores_length` by the combination rule.
template <class Strategy>
void collect_terms(const std::vector<Strategy>& strategies, KindTerms<Strategy>& kind,
                   std::vector<Term>& terms, std::size_t& scores_length) {
    if constexpr (BlockwiseStrategy<Strategy>) {
        kind.sources.clear();
        kind.sources.reserve(strategies.size());
    } else {
        kind.utilities.resize(strategies.size());
    }
    for (std::size_t s = 0; s < strategies.size(); ++s) {
        const Strategy& strategy = strategies[s];
        Term term;
        term.strength = strategy.strength();
        std::size_t length;
        if constexpr (BlockwiseStrategy<Strategy>) {
            length = strategy.size();
            kind.sources.push_back(strategy.utility_blocks());
            term.source = &kind.sources.back();
            using Source = typename KindTerms<Strategy>::Source;
            term.fill = [](const void* source, std::size_t begin, std::size_t end, float* out) {
                static_cast<const Source*>(source)->fill(begin, end, out);
            };
            if constexpr (BoundedBlocks<Source>) {
                if (kind.sources.back().bounded()) {
                    term.fill_bounds = [](const void* source, std::size_t begin, std::size_t end,
                                          float* out) {
                        static_cast<const Source*>(source)->fill_bounds(begin, end, out);
                    };
                    term.fill_at = [](const void* source, const std::size_t* indices,
                                      std::size_t count, float* out) {
                        static_cast<const Source*>(source)->fill_at(indices, count, out);
                    };
                }
            }
        } else {
            strategy.utilities_into(kind.utilities[s]);
            length = kind.utilities[s].size();
            term.utilities = kind.utilities[s].data();
        }
        term.length = length;
        scores_length = combined_length(scores_length, length);
        terms.push_back(term);
    }
}

}  // namespace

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
    KindTerms<WeightingStrategy> weighting_terms;
    KindTerms<DiversifyingStrategy> diversifying_terms;
    KindTerms<BalancingStrategy> balancing_terms;
    std::vector<Term> terms;
    // One mark per candidate picked in this run; picked candidates score the exclusion value.
    std::vector<char> is_excluded;
    std::vector<float> scores(kBlock);
    std::vector<float> utilities(kBlock);
    BoundScratch bound_scratch;
    // How near the largest utility a candidate must be to be scored, when one strategy scores
    // alone (see choose_by_utility).
    float near_factor = 1.0f - 0x1p-15f;
    auto register_all = [](auto& strategies, std::uint64_t pick) {
        for (auto& strategy : strategies) strategy.add_selected_sample(pick);
    };
    for (std::uint64_t iteration = 0; iteration < n_samples_to_select; ++iteration) {
        // Every strategy in the fixed order (weighting, diversifying, balancing): the order of
        // the terms is the order in which each candidate's score is summed.
        terms.clear();
        std::size_t length = n_total_samples;
        collect_terms(weighting_, weighting_terms, terms, length);
        collect_terms(diversifying_, diversifying_terms, terms, length);
        collect_terms(balancing_, balancing_terms, terms, length);
        if (length == 0) fail_missing_value();
        for (Term& term : terms) {
            if (term.length == 1 && length != 1) {
                float utility;
                if (term.fill != nullptr) {
                    term.fill(term.source, 0, 1, &utility);
                } else {
                    utility = term.utilities[0];
                }
                term.repeated = true;
                term.repeated_contribution = contribution(utility, term.strength);
            }
        }
        if (is_excluded.size() < length) is_excluded.resize(length, 0);

        std::size_t first_bounded = terms.size();
        while (first_bounded > 0 && boundable(terms[first_bounded - 1])) --first_bounded;
        std::size_t best = 0;
        if (terms.size() == 1 && choose_by_utility(terms[0], length, is_excluded, scores, utilities,
                                                   near_factor, best)) {
        } else if (first_bounded < terms.size() && length > 1) {
            best = choose_by_bounds(terms, first_bounded, length, is_excluded, utilities,
                                    bound_scratch);
        } else {
            best = choose_by_scores(terms, length, is_excluded, scores, utilities);
        }
        const std::uint64_t pick = best;
        register_all(weighting_, pick);
        register_all(diversifying_, pick);
        register_all(balancing_, pick);
        if (selected.size() == selected.capacity()) {
            if (n_samples_to_select > selected.max_size()) throw std::bad_alloc();
            selected.reserve(n_samples_to_select);
        }
        selected.push_back(pick);
        is_excluded[pick] = 1;
    }
    return selected;
}

}  // namespace vk
