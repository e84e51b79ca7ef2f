#include "reducer/optimization.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "failure.hpp"
#include "reducer/memory.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"
#include "simd.hpp"

namespace vk::reducer {
namespace {

constexpr std::size_t kChunk = 512;

// Below this many pair ends per iteration (about a millisecond of work) the iterations run on
// the calling thread: each needs all workers to meet at its end, and on a busy machine a
// worker waiting for a processor delays every one of the 450 meetings by far more than the
// work it would share.
constexpr std::size_t kParallelEnds = std::size_t{1} << 20;

// GCC vector type of eight lanes: lane-wise arithmetic, two SSE2 operations per vector in the
// generic kernel.
typedef float Lanes __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

struct Numerators {
    float neighbor;
    float mid_near;
    float far;
    explicit Numerators(const PhaseWeights& w)
        : neighbor(w.neighbor * 20.0f), mid_near(w.mid_near * 20000.0f), far(w.far * 2.0f) {}
};

// The pairs [full, count) that do not fill a vector, one at a time: pair p goes to lane
// p − full of the accumulators (a vector or an array of lanes), as a padded vector would put it.
template <bool kRepulsive, class Accumulator>
[[gnu::always_inline]] inline void add_tail_forces(float x, float y, const float* layout,
                                                   const std::uint32_t* others, std::size_t full,
                                                   std::size_t count, float numerator, float offset,
                                                   Accumulator& gx, Accumulator& gy) {
    for (std::size_t p = full; p < count; ++p) {
        const float dx = x - layout[2 * others[p]];
        const float dy = y - layout[2 * others[p] + 1];
        const float distance = 1.0f + (dx * dx + dy * dy);
        const float base = offset + distance;
        const float a = numerator / (base * base);
        if constexpr (kRepulsive) {
            gx[p - full] -= a * dx;
            gy[p - full] -= a * dy;
        } else {
            gx[p - full] += a * dx;
            gy[p - full] += a * dy;
        }
    }
}

// Attraction (neighbour and mid-near pairs) or repulsion (far pairs) of point (x, y) from the
// points at `others`: a = numerator / (offset + D)², D = 1 + ‖δ‖², δ = (x, y) − other.
// The k-th pair of the list goes to lane k mod 8 of the accumulators; each lane sums in list
// order, whichever instruction set runs, so the sums are fixed by the incidence order alone.
template <bool kRepulsive>
[[gnu::always_inline]] inline void add_forces(float x, float y, const float* layout,
                                              const std::uint32_t* others, std::size_t count,
                                              float numerator, float offset, Lanes& gx, Lanes& gy) {
    const std::size_t full = count - count % kLanes;
    for (std::size_t p = 0; p < full; p += kLanes) {
        Lanes ox, oy;
        for (std::size_t l = 0; l < kLanes; ++l) {
            ox[l] = layout[2 * others[p + l]];
            oy[l] = layout[2 * others[p + l] + 1];
        }
        const Lanes dx = x - ox;
        const Lanes dy = y - oy;
        const Lanes distance = 1.0f + (dx * dx + dy * dy);
        const Lanes base = offset + distance;
        const Lanes a = numerator / (base * base);
        if constexpr (kRepulsive) {
            gx -= a * dx;
            gy -= a * dy;
        } else {
            gx += a * dx;
            gy += a * dy;
        }
    }
    add_tail_forces<kRepulsive>(x, y, layout, others, full, count, numerator, offset, gx, gy);
}

// The fixed combination of the eight lanes.
[[gnu::always_inline]] inline float combine(const Lanes& v) {
    return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

template <bool kRepulsive>
[[gnu::always_inline]] inline void add_links(std::size_t i, float x, float y, const float* layout,
                                             const Incidence& links, float numerator, float offset,
                                             Lanes& gx, Lanes& gy) {
    const std::size_t begin = links.offsets[i];
    add_forces<kRepulsive>(x, y, layout, links.others.data() + begin, links.offsets[i + 1] - begin,
                           numerator, offset, gx, gy);
}

// The gradient of points [first, last) into gradient[2·(i − first)], from each point's
// incident pairs in incidence order. Mid-near pairs are skipped when their weight is 0, which
// adds only zeros.
void gradient_range_generic(std::size_t first, std::size_t last, const float* layout,
                            const PairGraph& graph, const Numerators& w, float* gradient) {
    for (std::size_t i = first; i < last; ++i) {
        const float x = layout[2 * i];
        const float y = layout[2 * i + 1];
        Lanes gx{};
        Lanes gy{};
        add_links<false>(i, x, y, layout, graph.neighbors, w.neighbor, 10.0f, gx, gy);
        if (w.mid_near != 0.0f) {
            add_links<false>(i, x, y, layout, graph.mid_near, w.mid_near, 10000.0f, gx, gy);
        }
        add_links<true>(i, x, y, layout, graph.far, w.far, 1.0f, gx, gy);
        gradient[2 * (i - first)] = combine(gx);
        gradient[2 * (i - first) + 1] = combine(gy);
    }
}

// The same sums with AVX2: lane for lane the same operations in the same order, so
// the same bits as the generic version.
template <bool kRepulsive>
__attribute__((target("avx2"), always_inline)) inline void add_forces_avx2(
    __m256 x, __m256 y, const float* layout, const std::uint32_t* others, std::size_t count,
    float numerator, float offset, __m256& gx, __m256& gy) {
    const std::size_t full = count - count % kLanes;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 shift = _mm256_set1_ps(offset);
    const __m256 scale = _mm256_set1_ps(numerator);
    for (std::size_t p = 0; p < full; p += kLanes) {
        // Each other point's (x, y) as one 64-bit load, then split into x and y lanes: cheaper
        // than two gathers on processors whose gathers are microcoded.
        const std::uint32_t* o = others + p;
        auto pair_of = [layout](std::uint32_t j) {
            return _mm_castsi128_ps(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(layout + 2 * j)));
        };
        const __m128 p01 = _mm_movelh_ps(pair_of(o[0]), pair_of(o[1]));
        const __m128 p23 = _mm_movelh_ps(pair_of(o[2]), pair_of(o[3]));
        const __m128 p45 = _mm_movelh_ps(pair_of(o[4]), pair_of(o[5]));
        const __m128 p67 = _mm_movelh_ps(pair_of(o[6]), pair_of(o[7]));
        // low = x0 y0 x1 y1 | x4 y4 x5 y5, high = x2 y2 x3 y3 | x6 y6 x7 y7
        const __m256 low = _mm256_insertf128_ps(_mm256_castps128_ps256(p01), p45, 1);
        const __m256 high = _mm256_insertf128_ps(_mm256_castps128_ps256(p23), p67, 1);
        // lanes 0 1 2 3 | 4 5 6 7 of x and y, in the order of `others`
        const __m256 ox = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 oy = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 dx = _mm256_sub_ps(x, ox);
        const __m256 dy = _mm256_sub_ps(y, oy);
        const __m256 squared = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
        const __m256 base = _mm256_add_ps(shift, _mm256_add_ps(one, squared));
        const __m256 a = _mm256_div_ps(scale, _mm256_mul_ps(base, base));
        if constexpr (kRepulsive) {
            gx = _mm256_sub_ps(gx, _mm256_mul_ps(a, dx));
            gy = _mm256_sub_ps(gy, _mm256_mul_ps(a, dy));
        } else {
            gx = _mm256_add_ps(gx, _mm256_mul_ps(a, dx));
            gy = _mm256_add_ps(gy, _mm256_mul_ps(a, dy));
        }
    }
    if (full == count) return;
    // The tail in one more vector: lanes past it read the point itself and keep their sums
    // (selected, not added to, so that even a zero's sign stays as the scalar sums leave it).
    const std::size_t rest = count - full;
    alignas(32) float tail_x[kLanes];
    alignas(32) float tail_y[kLanes];
    const float px = _mm256_cvtss_f32(x);
    const float py = _mm256_cvtss_f32(y);
    for (std::size_t l = 0; l < kLanes; ++l) {
        const std::size_t j = l < rest ? others[full + l] : 0;
        tail_x[l] = l < rest ? layout[2 * j] : px;
        tail_y[l] = l < rest ? layout[2 * j + 1] : py;
    }
    const __m256 live = _mm256_castsi256_ps(_mm256_cmpgt_epi32(
        _mm256_set1_epi32(static_cast<int>(rest)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const __m256 dx = _mm256_sub_ps(x, _mm256_load_ps(tail_x));
    const __m256 dy = _mm256_sub_ps(y, _mm256_load_ps(tail_y));
    const __m256 squared = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
    const __m256 base = _mm256_add_ps(shift, _mm256_add_ps(one, squared));
    const __m256 a = _mm256_div_ps(scale, _mm256_mul_ps(base, base));
    if constexpr (kRepulsive) {
        gx = _mm256_blendv_ps(gx, _mm256_sub_ps(gx, _mm256_mul_ps(a, dx)), live);
        gy = _mm256_blendv_ps(gy, _mm256_sub_ps(gy, _mm256_mul_ps(a, dy)), live);
    } else {
        gx = _mm256_blendv_ps(gx, _mm256_add_ps(gx, _mm256_mul_ps(a, dx)), live);
        gy = _mm256_blendv_ps(gy, _mm256_add_ps(gy, _mm256_mul_ps(a, dy)), live);
    }
}

template <bool kRepulsive>
__attribute__((target("avx2"), always_inline)) inline void add_links_avx2(
    std::size_t i, __m256 x, __m256 y, const float* layout, const Incidence& links, float numerator,
    float offset, __m256& gx, __m256& gy) {
    const std::size_t begin = links.offsets[i];
    add_forces_avx2<kRepulsive>(x, y, layout, links.others.data() + begin,
                                links.offsets[i + 1] - begin, numerator, offset, gx, gy);
}

__attribute__((target("avx2"))) float combine_avx2(__m256 v) {
    alignas(32) float lanes[kLanes];
    _mm256_store_ps(lanes, v);
    return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) +
           ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

__attribute__((target("avx2"))) void gradient_range_avx2(std::size_t first, std::size_t last,
                                                         const float* layout,
                                                         const PairGraph& graph,
                                                         const Numerators& w, float* gradient) {
    for (std::size_t i = first; i < last; ++i) {
        const __m256 x = _mm256_set1_ps(layout[2 * i]);
        const __m256 y = _mm256_set1_ps(layout[2 * i + 1]);
        __m256 gx = _mm256_setzero_ps();
        __m256 gy = _mm256_setzero_ps();
        add_links_avx2<false>(i, x, y, layout, graph.neighbors, w.neighbor, 10.0f, gx, gy);
        if (w.mid_near != 0.0f) {
            add_links_avx2<false>(i, x, y, layout, graph.mid_near, w.mid_near, 10000.0f, gx, gy);
        }
        add_links_avx2<true>(i, x, y, layout, graph.far, w.far, 1.0f, gx, gy);
        gradient[2 * (i - first)] = combine_avx2(gx);
        gradient[2 * (i - first) + 1] = combine_avx2(gy);
    }
}

// AVX2 when the process-wide kernel level allows it and the caller does too.
void gradient_range(std::size_t first, std::size_t last, const float* layout,
                    const PairGraph& graph, const Numerators& w, float* gradient,
                    bool allow_avx2 = true) {
    if (allow_avx2 && simd_allows_avx2()) {
        gradient_range_avx2(first, last, layout, graph, w, gradient);
    } else {
        gradient_range_generic(first, last, layout, graph, w, gradient);
    }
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
    return incidence(rows, pairs, identity_numbering(rows));
}

Incidence incidence(std::size_t rows, const std::vector<Pair>& pairs,
                    const Renumbering& numbering) {
    const std::vector<std::uint32_t>& rank = numbering.rank;
    Incidence result;
    result.offsets.assign(rows + 1, 0);
    std::vector<std::size_t> own(rows, 0);
    for (const Pair& p : pairs) {
        if (p.i == p.j) continue;
        ++own[rank[p.i]];
        ++result.offsets[rank[p.j] + 1];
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
        const std::uint32_t i = rank[p.i];
        const std::uint32_t j = rank[p.j];
        result.others[first[i]++] = j;
        result.others[second[j]++] = i;
    }
    return result;
}

PairGraph pair_graph(std::size_t rows, const std::vector<Pair>& neighbors,
                     const std::vector<Pair>& mid_near, const std::vector<Pair>& far) {
    return {incidence(rows, neighbors), incidence(rows, mid_near), incidence(rows, far)};
}

std::vector<float> layout_gradient(const Matrix& layout, const PairGraph& graph,
                                   const PhaseWeights& w, bool allow_avx2) {
    const std::size_t n = layout.rows();
    std::vector<float> gradient(n * 2);
    const Numerators numerators(w);
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    parallel_for(0, chunks, 1, [&](std::size_t c) {
        const std::size_t first = c * kChunk;
        gradient_range(first, std::min(n, first + kChunk), layout.data(), graph, numerators,
                       gradient.data() + 2 * first, allow_avx2);
    });
    return gradient;
}

void optimize_layout(Matrix& layout, std::vector<Pair> neighbors, std::vector<Pair> mid_near,
                     std::vector<Pair> far, const std::array<std::size_t, 3>& phases,
                     float learning_rate, const Renumbering& numbering) {
    const std::size_t n = layout.rows();
    if (numbering.order.size() != n || numbering.rank.size() != n) {
        fail_assertion("the numbering covers every point", numbering.order.size(), n);
    }
    // Each list is released as soon as its incidence is built: the incidences hold the same
    // pairs twice over, and the lists are not read again.
    PairGraph graph;
    graph.neighbors = incidence(n, neighbors, numbering);
    std::vector<Pair>().swap(neighbors);
    graph.mid_near = incidence(n, mid_near, numbering);
    std::vector<Pair>().swap(mid_near);
    graph.far = incidence(n, far, numbering);
    std::vector<Pair>().swap(far);

    // Two layouts in the internal numbering, read at random by every gradient: the current one
    // and the next.
    std::unique_ptr<float[]> current = random_access_floats(n * 2, 0.0f);
    std::unique_ptr<float[]> updated = random_access_floats(n * 2, 0.0f);
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t row = numbering.order[r];
        current[2 * r] = layout.data()[2 * row];
        current[2 * r + 1] = layout.data()[2 * row + 1];
    }
    std::vector<float> gradient(n * 2);
    std::vector<float> first_moment(n * 2, 0.0f);
    std::vector<float> second_moment(n * 2, 0.0f);
    constexpr float kBeta1Complement = 1.0f - 0.9f;
    constexpr float kBeta2Complement = 1.0f - 0.999f;
    const std::size_t iterations = phases[0] + phases[1] + phases[2];
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    const bool in_parallel =
        graph.neighbors.others.size() + graph.mid_near.others.size() + graph.far.others.size() >=
        kParallelEnds;

    for (std::size_t t = 0; t < iterations; ++t) {
        const Numerators numerators(phase_weights(t, phases));
        const auto power = static_cast<float>(t + 1);
        const float step = learning_rate * std::sqrt(1.0f - std::pow(0.999f, power)) /
                           (1.0f - std::pow(0.9f, power));
        const float* y = current.get();
        float* next = updated.get();
        // Gradient and Adam step per chunk of points; the step writes the other layout so that
        // every gradient of an iteration sees the same positions.
        parallel_for(
            0, chunks, 1,
            [&](std::size_t c) {
                const std::size_t first = c * kChunk;
                const std::size_t last = std::min(n, first + kChunk);
                gradient_range(first, last, y, graph, numerators, gradient.data() + 2 * first);
                for (std::size_t e = 2 * first; e < 2 * last; ++e) {
                    const float g = gradient[e];
                    first_moment[e] += kBeta1Complement * (g - first_moment[e]);
                    second_moment[e] += kBeta2Complement * (g * g - second_moment[e]);
                    next[e] = y[e] - step * first_moment[e] / (std::sqrt(second_moment[e]) + 1e-7f);
                }
            },
            in_parallel);
        std::swap(current, updated);
    }
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t row = numbering.order[r];
        layout.data()[2 * row] = current[2 * r];
        layout.data()[2 * row + 1] = current[2 * r + 1];
    }
}

}  // namespace vk::reducer
