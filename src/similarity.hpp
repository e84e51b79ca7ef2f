// Similarity of query embeddings to a fixed set of key embeddings.
//
// A query scores exp(−d / μ): d is its Euclidean distance to the nearest key and μ the mean of
// those distances over the batch of queries scored together. A query on a key scores 1, one at
// the batch's mean distance e⁻¹; when every query lies on a key (μ = 0) every score is 1. Scores
// lie in [0, 1] and depend on the whole batch.
//
// Keys and queries are centred on the keys' mean, and every distance is summed directly by the
// one fixed-order kernel (distance_kernels.hpp), so a query equal to a key is at distance 0
// exactly, a common offset of the data does not change the scores, and the scores are the same
// bits on every processor and kernel level. The 8-bit codes of the keys (row_codes.hpp) rule out
// the keys that provably cannot be a query's nearest (code_screen.hpp); only the others are
// measured, which changes no result.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "code_screen.hpp"
#include "distance_calculator.hpp"
#include "matrix.hpp"
#include "row_codes.hpp"

namespace vk {

class Similarity {
  public:
    // Fails (internal failure) for an empty key list, and as DistanceCalculator does for rows of
    // unequal length.
    explicit Similarity(RowList key_embeddings);

    // One score per query, in query order; empty for no queries. Fails (internal failure) for a
    // query whose width differs from the keys' (incompatible operands), and with a missing
    // value when a query's distances to two or more keys include NaN (no nearest key exists).
    // Queries are checked in order, so the first offending query decides the failure.
    // `screening` off measures every key (the same results, for tests and benchmarks).
    std::vector<float> calculate_similarity(const RowList& queries,
                                            Screening screening = Screening::codes) const;

    // The keys less their mean, and that mean.
    const DistanceCalculator& centred_keys() const noexcept { return keys_; }
    std::span<const float> centre() const noexcept { return centre_; }

  private:
    explicit Similarity(std::pair<std::vector<float>, Matrix> centred_keys);

    std::vector<float> centre_;
    DistanceCalculator keys_;
    RowCodes codes_;  // of the centred keys; empty when they are too wide to code
};

}  // namespace vk
