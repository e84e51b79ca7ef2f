// Similarity of query embeddings to a fixed set of key embeddings.
//
// A query scores exp(−d / μ): d is its Euclidean distance to the nearest key and μ the mean of
// those distances over the batch of queries scored together. A query on a key scores 1, one at
// the batch's mean distance e⁻¹; when every query lies on a key (μ = 0) every score is 1. Scores
// lie in [0, 1] and depend on the whole batch.
#pragma once

#include <vector>

#include "distance_calculator.hpp"
#include "matrix.hpp"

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
    std::vector<float> calculate_similarity(const RowList& queries) const;
    std::vector<float> calculate_similarity(const RowList& queries,
                                            const DistanceTiling& tiling) const;

    const DistanceCalculator& keys() const noexcept { return keys_; }

  private:
    DistanceCalculator keys_;
};

}  // namespace vk
