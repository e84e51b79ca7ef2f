#include "reducer/optimization.hpp"

#include <cmath>
#include <utility>

#include "reducer/parallel.hpp"
#include "reducer/random.hpp"

namespace vk::reducer {
namespace {

constexpr std::size_t kChunk = 512;

// Attraction (neighbour and mid-near pairs) or repulsion (far pairs) of point (x, y) from the
// points at `others`: a = numerator / (offset + D)², D = 1 + ‖δ‖², δ = (x, y) − other.
template <bool kRepulsive>
inline void add_forces(float x, float y, const float* layout, const std::uint32_t* begin,
                       const std::uint32_t* end, float numerator, float offset, float& gx,
                       float& gy) {
    for (const std::uint32_t* p = begin; p != end; ++p) {
        const float dx = x - layout[2 * *p];
        const float dy = y - layout[2 * *p + 1];
        const float distance = 1.0f + (dx * dx + dy * dy);
        const float base = offset + distance;
        const float a = numerator / (base * base);
        if constexpr (kRepulsive) {
            gx -= a * dx;
            gy -= a * dy;
        } else {
            gx += a * dx;
            gy += a * dy;
        }
    }
}

struct Numerators {
    float neighbor;
    float mid_near;
    float far;
    explicit Numerators(const PhaseWeights& w)
        : neighbor(w.neighbor * 20.0f), mid_near(w.mid_near * 20000.0f), far(w.far * 2.0f) {}
};

// The gradient at point i, from its incident pairs in incidence order. Mid-near pairs are
// skipped when their weight is 0, which adds only zeros.
inline void point_gradient(std::size_t i, const float* layout, const PairGraph& graph,
                           const Numerators& w, float& gx, float& gy) {
    const float x = layout[2 * i];
    const float y = layout[2 * i + 1];
    gx = 0.0f;
    gy = 0.0f;
    const std::uint32_t* links = graph.neighbors.others.data();
    add_forces<false>(x, y, layout, links + graph.neighbors.offsets[i],
                      links + graph.neighbors.offsets[i + 1], w.neighbor, 10.0f, gx, gy);
    if (w.mid_near != 0.0f) {
        links = graph.mid_near.others.data();
        add_forces<false>(x, y, layout, links + graph.mid_near.offsets[i],
                          links + graph.mid_near.offsets[i + 1], w.mid_near, 10000.0f, gx, gy);
    }
    links = graph.far.others.data();
    add_forces<true>(x, y, layout, links + graph.far.offsets[i], links + graph.far.offsets[i + 1],
                     w.far, 1.0f, gx, gy);
}

}  // namespace

PhaseWeights phase_weights(std::size_t t, const std::array<std::size_t, 3>& phases) {
    if (t < phases[0]) {
        const float progress = static_cast<float>(t) / static_cast<float>(phases[0]);
        return {2.0f, 1000.0f * (1.0f - progress) + 3.0f * progress, 1.0f};
    }
    if (t < phases[0] + phases[1]) return {3.0f, 3.0f, 1.0f};
    return {1.0f, 0.0f, 1.0f};
}

Matrix initial_layout(std::size_t rows, std::uint64_t seed) {
    Matrix layout(rows, 2);
    Random random(seed);
    float* values = layout.data();
    for (std::size_t v = 0; v < rows * 2; ++v) values[v] = random.standard_normal();
    return layout;
}

Incidence incidence(std::size_t rows, const std::vector<Pair>& pairs) {
    Incidence result;
    result.offsets.assign(rows + 1, 0);
    std::vector<std::size_t> own(rows, 0);
    for (const Pair& p : pairs) {
        if (p.i == p.j) continue;
        ++own[p.i];
        ++result.offsets[p.j + 1];
    }
    for (std::size_t i = 0; i < rows; ++i) {
        result.offsets[i + 1] += result.offsets[i] + own[i];
    }
    result.others.resize(result.offsets[rows]);
    // Cursor of the first-end block of each point, then of its second-end block.
    std::vector<std::size_t> first(result.offsets.begin(), result.offsets.end() - 1);
    std::vector<std::size_t> second(rows);
    for (std::size_t i = 0; i < rows; ++i) second[i] = first[i] + own[i];
    for (const Pair& p : pairs) {
        if (p.i == p.j) continue;
        result.others[first[p.i]++] = p.j;
        result.others[second[p.j]++] = p.i;
    }
    return result;
}

PairGraph pair_graph(std::size_t rows, const std::vector<Pair>& neighbors,
                     const std::vector<Pair>& mid_near, const std::vector<Pair>& far) {
    return {incidence(rows, neighbors), incidence(rows, mid_near), incidence(rows, far)};
}

std::vector<float> layout_gradient(const Matrix& layout, const PairGraph& graph,
                                   const PhaseWeights& w) {
    const std::size_t n = layout.rows();
    std::vector<float> gradient(n * 2);
    const Numerators numerators(w);
    parallel_for(0, n, kChunk, [&](std::size_t i) {
        point_gradient(i, layout.data(), graph, numerators, gradient[2 * i], gradient[2 * i + 1]);
    });
    return gradient;
}

void optimize_layout(Matrix& layout, const std::vector<Pair>& neighbors,
                     const std::vector<Pair>& mid_near, const std::vector<Pair>& far,
                     const std::array<std::size_t, 3>& phases, float learning_rate) {
    const std::size_t n = layout.rows();
    const PairGraph graph = pair_graph(n, neighbors, mid_near, far);

    Matrix next(n, 2);
    std::vector<float> first_moment(n * 2, 0.0f);
    std::vector<float> second_moment(n * 2, 0.0f);
    constexpr float kBeta1Complement = 1.0f - 0.9f;
    constexpr float kBeta2Complement = 1.0f - 0.999f;
    const std::size_t iterations = phases[0] + phases[1] + phases[2];

    for (std::size_t t = 0; t < iterations; ++t) {
        const Numerators numerators(phase_weights(t, phases));
        const auto power = static_cast<float>(t + 1);
        const float step = learning_rate * std::sqrt(1.0f - std::pow(0.999f, power)) /
                           (1.0f - std::pow(0.9f, power));
        const float* current = layout.data();
        float* updated = next.data();
        // Gradient and Adam step fused per point; the step writes a second layout so that
        // every gradient of an iteration sees the same positions.
        parallel_for(0, n, kChunk, [&](std::size_t i) {
            float gradient[2];
            point_gradient(i, current, graph, numerators, gradient[0], gradient[1]);
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t e = 2 * i + c;
                const float g = gradient[c];
                first_moment[e] += kBeta1Complement * (g - first_moment[e]);
                second_moment[e] += kBeta2Complement * (g * g - second_moment[e]);
                updated[e] = current[e] - step * first_moment[e] /
                                              (std::sqrt(second_moment[e]) + 1e-7f);
            }
        });
        std::swap(layout, next);
    }
}

}  // namespace vk::reducer
