// Typicality: how densely each embedding of a set is surrounded by the others.
//
// With K' = min(K, n − 1) nearest other embeddings per embedding, embedding i scores
// (1/K') · Σ_j exp(−d_ij / μ) over its K' neighbours j, d_ij being the Euclidean distance and μ
// the mean of all n·K' such distances. Embeddings in dense regions score near 1, isolated ones
// towards 0. When every kept distance is 0 (all embeddings alike) every score is 1.
//
// The embeddings are centred on their mean and every distance is summed directly by the one
// fixed-order kernel (distance_kernels.hpp), so duplicates are at distance 0 exactly, a common
// offset of the data does not change the scores, and each embedding's K distances are the same
// bits on every processor and kernel level; they are summed in ascending order. The 8-bit codes
// of the embeddings (row_codes.hpp) rule out the pairs that provably cannot be among either
// end's K nearest (code_screen.hpp); only the others are measured, which changes no result.
#pragma once

#include <cstdint>
#include <vector>

#include "code_screen.hpp"
#include "distance_calculator.hpp"
#include "matrix.hpp"
#include "row_codes.hpp"

namespace vk {

class Typicality {
  public:
    // Any number of embeddings, none included; fails as DistanceCalculator does for rows of
    // unequal length.
    explicit Typicality(RowList embeddings);

    // One score per embedding, in row order. Fails (internal failure) with an assertion when
    // num_nearest_neighbors is 0, and with a missing value for fewer than two embeddings (no
    // distances to average). A NaN among an embedding's distances makes every score NaN.
    // `screening` off measures every pair (the same results, for tests and benchmarks).
    std::vector<float> calculate_typicality(std::uint64_t num_nearest_neighbors,
                                            Screening screening = Screening::codes) const;

    std::size_t size() const noexcept { return embeddings_.size(); }

  private:
    struct Arranged;
    static Arranged arranged(RowList embeddings);
    explicit Typicality(Arranged arranged);

    // The centred embeddings are kept in the order the screen visits them: position p holds
    // embedding order_[p].
    std::vector<std::uint32_t> order_;
    DistanceCalculator embeddings_;
    RowCodes codes_;  // of the centred embeddings; empty when they are too wide to code
};

}  // namespace vk
