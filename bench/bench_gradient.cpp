// Times the layout gradient alone on random pairs, to tune the optimiser's tiles.
//
//   vk_bench_gradient ROWS [--neighbors K] [--owner-block R] [--partner-block R] [--repeat N]
//                     [--iterations T] [--near-reach R]
//
// Draws K neighbour pairs per point among the 200 rows that follow it, K/2 mid-near and 2·K far
// pairs per point anywhere (the proportions of the layout's own pairs; K defaults to the count
// the layout uses for ROWS rows), builds the tiles and times the gradient at phase one's weights
// on a spread random layout. Prints the build time (wall and processor), the best time per
// gradient over the repeats and the time per pair end (each pair is evaluated from both ends),
// and the memory: resident with the lists, the build's peak, and what the tiles hold.
// --near-reach R draws the neighbour pairs among the R rows that follow each point instead
// (0: anywhere, as in data whose rows are in no particular order).
//
// --iterations T instead times the optimiser's whole loop (gradient and Adam step) over T
// iterations in the proportions of the three phases, less the time of building its tiles (a
// run of no iterations), as wall time and as processor time of all threads (steadier on a
// shared machine). --owner-block applies there too; --partner-block does not (the optimiser
// takes its own).
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/process_memory.hpp"
#include "reducer/optimization.hpp"
#include "reducer/random.hpp"
#include "reducer/settings.hpp"

using namespace vk::reducer;
using namespace vk::bench;

namespace {

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

PairList random_pairs(std::size_t rows, std::size_t per_point, std::size_t reach, Random& random) {
    PairList pairs{per_point, {}};
    pairs.partners.reserve(rows * per_point);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t k = 0; k < per_point; ++k) {
            const std::size_t j = reach == 0 ? random.uniform_index(rows)
                                             : (i + 1 + random.uniform_index(reach)) % rows;
            pairs.partners.push_back(static_cast<std::uint32_t>(j));
        }
    }
    return pairs;
}

// Processor time of all the process's threads, in seconds.
double process_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Wall and processor time of optimize_layout over `iterations` iterations (phases in the
// proportions 100 : 100 : 250), the best of `repeat` runs each.
struct LoopTime {
    double wall = 1e30;
    double processor = 1e30;
};
LoopTime time_loop(const vk::Matrix& start, const PairList& near, const PairList& mid,
                   const PairList& far, std::size_t iterations, std::size_t owner_block,
                   int repeat) {
    const std::array<std::size_t, 3> phases{iterations * 2 / 9, iterations * 2 / 9,
                                            iterations - 2 * (iterations * 2 / 9)};
    LoopTime best;
    for (int r = 0; r < repeat; ++r) {
        vk::Matrix layout = start;
        const auto wall = std::chrono::steady_clock::now();
        const double processor = process_seconds();
        optimize_layout(layout, near, mid, far, phases, 1.0f, owner_block);
        best.wall = std::min(best.wall, since(wall));
        best.processor = std::min(best.processor, process_seconds() - processor);
    }
    return best;
}

constexpr double kMiB = 1024.0 * 1024.0;

// Bytes the tiles' chunks and columns hold.
double chunk_bytes(const PairTiles& tiles) {
    double bytes = 0;
    for (const auto& kinds : tiles.chunks) {
        for (const auto& chunks : kinds)
            bytes += static_cast<double>(chunks.size() * sizeof(OwnerChunk));
    }
    return bytes;
}
double column_bytes(const PairTiles& tiles) {
    double bytes = 0;
    for (const auto& kinds : tiles.columns) {
        for (const auto& columns : kinds) bytes += static_cast<double>(columns.size() * 2);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s ROWS [--neighbors K] [--owner-block R] "
                     "[--partner-block R] [--repeat N]\n",
                     argv[0]);
        return 2;
    }
    const std::size_t rows = std::strtoull(argv[1], nullptr, 10);
    std::size_t neighbors = pair_counts(rows, embedding_settings(rows)).neighbor_pairs;
    TileShape shape = tile_shape(rows);
    int repeat = 5;
    std::size_t iterations = 0;
    std::size_t near_reach = 200;
    for (int a = 2; a + 1 < argc; a += 2) {
        const std::string flag = argv[a];
        const std::size_t value = std::strtoull(argv[a + 1], nullptr, 10);
        if (flag == "--neighbors")
            neighbors = value;
        else if (flag == "--owner-block")
            shape.owner_block = value;
        else if (flag == "--partner-block")
            shape.partner_block = value;
        else if (flag == "--repeat")
            repeat = static_cast<int>(value);
        else if (flag == "--iterations")
            iterations = value;
        else if (flag == "--near-reach")
            near_reach = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    Random random(1);
    PairList near = random_pairs(rows, neighbors, near_reach, random);
    PairList mid = random_pairs(rows, neighbors / 2, 0, random);
    PairList far = random_pairs(rows, 2 * neighbors, 0, random);
    vk::Matrix layout = initial_layout(rows, 3);
    for (std::size_t v = 0; v < 2 * rows; ++v) layout.data()[v] *= 20.0f;

    if (iterations > 0) {
        const std::size_t pairs = near.size() + mid.size() + far.size();
        const LoopTime build = time_loop(layout, near, mid, far, 0, shape.owner_block, repeat);
        const LoopTime loop =
            time_loop(layout, near, mid, far, iterations, shape.owner_block, repeat);
        const double per_iteration = (loop.wall - build.wall) / static_cast<double>(iterations);
        const double processor =
            (loop.processor - build.processor) / static_cast<double>(iterations);
        std::printf(
            "rows %zu pairs %zu: per iteration %.2f ms wall, %.2f ms processor "
            "(%.2f ns processor per pair)\n",
            rows, pairs, per_iteration * 1e3, processor * 1e3,
            processor * 1e9 / static_cast<double>(pairs));
        return 0;
    }
    const double lists_mib = resident_mib();
    reset_peak_resident();
    const auto build_start = std::chrono::steady_clock::now();
    const double build_processor = process_seconds();
    const PairTiles tiles =
        pair_tiles(rows, std::move(near), std::move(mid), std::move(far), shape);
    const double build = since(build_start);
    const double build_cpu = process_seconds() - build_processor;
    const double build_peak_mib = peak_resident_mib();
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<float> gradient = layout_gradient(layout, tiles, {2.0f, 1000.0f, 1.0f});
        best = std::min(best, since(start));
        if (gradient.empty()) return 1;
    }
    std::printf("rows %zu pairs per point %zu owner block %zu partner block %zu\n", rows,
                neighbors + neighbors / 2 + 2 * neighbors, tiles.shape.owner_block,
                tiles.shape.partner_block);
    std::printf("build %.3f s (%.3f s processor)  gradient %.2f ms  per pair end %.2f ns\n", build,
                build_cpu, best * 1e3, best * 1e9 / static_cast<double>(tiles.ends));
    std::printf(
        "memory: with the lists %.1f MiB, build peak %.1f MiB, tiles %.1f MiB "
        "(chunks %.1f, columns %.1f)\n",
        lists_mib, build_peak_mib, (chunk_bytes(tiles) + column_bytes(tiles)) / kMiB,
        chunk_bytes(tiles) / kMiB, column_bytes(tiles) / kMiB);
    return 0;
}
