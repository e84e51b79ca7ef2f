// Half squared Euclidean distances, D(a, b) = ½‖a − b‖², between stored embeddings and a vector.
//
// Computed by the expansion ½‖a‖² − a·b + ½‖b‖² with the stored rows' half norms precomputed,
// so one distance vector costs one matrix–vector product. Results are never clamped: for (nearly)
// equal vectors an entry can come out slightly below zero. Immutable after construction, so it
// may be read from several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "matrix.hpp"

namespace vk {

class DistanceCalculator {
public:
    // Fails (internal failure, incompatible shapes) when a row's length differs from row 0's.
    explicit DistanceCalculator(RowList rows);
    explicit DistanceCalculator(Matrix embeddings);

    std::size_t size() const noexcept { return embeddings_.rows(); }
    std::size_t dimensions() const noexcept { return embeddings_.cols(); }
    const Matrix& embeddings() const noexcept { return embeddings_; }
    std::span<const float> half_squared_norms() const noexcept { return half_squared_norms_; }

    // Entry i: D(row i, row index). Fails with index out of range when index ≥ size().
    std::vector<float> distances_from_sample(std::uint64_t index) const;
    // The same into a caller's buffer of size() floats.
    void distances_from_sample(std::uint64_t index, std::span<float> out) const;

    // Entry i: D(row i, query). Fails when query.size() ≠ dimensions().
    std::vector<float> distances_to_query(std::span<const float> query) const;

private:
    void check_index(std::uint64_t index) const;

    Matrix embeddings_;
    std::vector<float> half_squared_norms_;
};

}  // namespace vk
