// The layout: its random start and the three-phase Adam optimisation over the pairs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "matrix.hpp"
#include "reducer/locality.hpp"
#include "reducer/pairs.hpp"

namespace vk::reducer {

struct PhaseWeights {
    float neighbor = 0.0f;
    float mid_near = 0.0f;
    float far = 0.0f;

    bool operator==(const PhaseWeights&) const = default;
};

// The weights of iteration t. Phase one moves the mid-near weight linearly from 1000 to 3
// (t / phases[0] in single precision); phase two holds (3, 3, 1); phase three (1, 0, 1).
PhaseWeights phase_weights(std::size_t t, const std::array<std::size_t, 3>& phases);

// n × 2 standard normal coordinates drawn in row-major order from one generator.
Matrix initial_layout(std::size_t rows, std::uint64_t seed);

// The pairs touching each point, as the other ends: point i's are
// others[offsets[i] .. offsets[i + 1]), first those where i is the first end, in list order,
// then those where i is the second end, in list order. Pairs whose ends coincide are left out.
struct Incidence {
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> others;
};
Incidence incidence(std::size_t rows, const std::vector<Pair>& pairs);
// The same in the internal numbering `numbering`: row rank[p] of the result holds the
// incidences of point p, as ranks, in the same order.
Incidence incidence(std::size_t rows, const std::vector<Pair>& pairs, const Renumbering& numbering);

// The three pair lists as incidences.
struct PairGraph {
    Incidence neighbors;
    Incidence mid_near;
    Incidence far;
};
PairGraph pair_graph(std::size_t rows, const std::vector<Pair>& neighbors,
                     const std::vector<Pair>& mid_near, const std::vector<Pair>& far);

// The gradient of the PaCMAP loss at `layout` (n × 2, row-major like the layout) with weights
// `w`: for every pair (i, j), δ = y_i − y_j, D = 1 + ‖δ‖², and a·δ added to G_i and taken from
// G_j with a = 20·w_NB / (10 + D)² for neighbour pairs and 20000·w_MN / (10000 + D)² for
// mid-near pairs; far pairs push apart instead with a = 2·w_FP / (1 + D)².
// Uses AVX2 when the processor has it and `allow_avx2`; both give the same bits.
std::vector<float> layout_gradient(const Matrix& layout, const PairGraph& graph,
                                   const PhaseWeights& w, bool allow_avx2 = true);

// Runs phases[0] + phases[1] + phases[2] iterations of gradient and Adam step on `layout`
// (row i the point of row i). The pair lists are taken over and released once the
// optimiser's own form of them is built.
//
// Each point sums the forces of its own incident pairs in the fixed order of `incidence`,
// so the result is bit-identical on any number of workers; every pair is evaluated once from
// each end, which costs twice the arithmetic of one pass over the pairs but needs no shared
// accumulation.
//
// The iterations run in `numbering`'s order of the points: every point is stored, summed and
// stepped at its rank, with its incident pairs in their usual order, so the coordinates do not
// depend on the numbering, only where in memory each point lives and so how often a partner's
// read hits the cache. The result is written back in row order.
void optimize_layout(Matrix& layout, std::vector<Pair> neighbors, std::vector<Pair> mid_near,
                     std::vector<Pair> far, const std::array<std::size_t, 3>& phases,
                     float learning_rate, const Renumbering& numbering);

}  // namespace vk::reducer
