// Typicality: how densely each embedding of a set is surrounded by the others.
//
// With K' = min(K, n − 1) nearest other embeddings per embedding, embedding i scores
// (1/K') · Σ_j exp(−d_ij / μ) over its K' neighbours j, d_ij being the Euclidean distance and μ
// the mean of all n·K' such distances. Embeddings in dense regions score near 1, isolated ones
// towards 0. When every kept distance is 0 (all embeddings alike) every score is 1.
//
// The embeddings are centred on their mean before their distances are expanded, and the
// distances to each embedding's nearest others are summed directly, so duplicates are at
// distance 0 exactly and a common offset of the data does not change the scores.
#pragma once

#include <cstdint>
#include <vector>

#include "distance_calculator.hpp"
#include "matrix.hpp"

namespace vk {

class Typicality {
  public:
    // Any number of embeddings, none included; fails as DistanceCalculator does for rows of
    // unequal length.
    explicit Typicality(RowList embeddings);

    // One score per embedding, in row order. Fails (internal failure) with an assertion when
    // num_nearest_neighbors is 0, and with a missing value for fewer than two embeddings (no
    // distances to average). A NaN among an embedding's distances makes every score NaN.
    std::vector<float> calculate_typicality(std::uint64_t num_nearest_neighbors) const;
    std::vector<float> calculate_typicality(std::uint64_t num_nearest_neighbors,
                                            const DistanceTiling& tiling) const;

    std::size_t size() const noexcept { return embeddings_.size(); }

  private:
    DistanceCalculator embeddings_;
};

}  // namespace vk
