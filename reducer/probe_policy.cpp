#include "reducer/probe_policy.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "reducer/nearest_keys.hpp"
#include "reducer/parallel.hpp"
#include "reducer/search_offers.hpp"
#include "reducer/search_tiles.hpp"

namespace vk::reducer {
namespace {

std::vector<std::uint32_t> list_chain(const InvertedFile& file) {
    std::vector<std::uint32_t> chain;
    std::vector<bool> taken(file.lists, false);
    std::size_t scan = 0;
    for (std::uint32_t next = 0;;) {
        while (scan < file.lists && (taken[scan] || file.list_rows[scan] == 0)) ++scan;
        if (scan == file.lists) break;
        if (taken[next] || file.list_rows[next] == 0) next = static_cast<std::uint32_t>(scan);
        taken[next] = true;
        chain.push_back(next);
        for (const std::uint32_t nearby : file.nearby_lists(next)) {
            if (!taken[nearby] && file.list_rows[nearby] > 0) {
                next = nearby;
                break;
            }
        }
    }
    return chain;
}

struct Trial {
    std::size_t measured = 0;  // row pairs
    std::size_t probes = 0;    // nearby lists walked to their end when the scan stopped
};

// The adaptive rule for the first probe_rows rows of `list`, each keeping its s nearest: they
// scan the nearby lists, nearest first, tile by tile, until a span of tiles in which they took
// in fewer than settled_share of the candidates they keep, once min_probes lists are scanned.
// A span closes at the first tile end with at least `span` member rows since the last.
Trial trial_scan(const Matrix& x, const InvertedFile& file, std::uint32_t list,
                 const InvertedFileOptions& options, std::size_t s, std::size_t span) {
    const std::size_t count = std::min(file.list_rows[list], options.probe_rows);
    const double settled = options.settled_share * static_cast<double>(count * s);
    std::size_t span_taken = 0;
    std::size_t span_members = 0;
    QueryRows queries(x.data(), x.cols(), options);
    take_queries(file, {list, file.list_start[list], count}, queries);
    std::vector<NearestKeys> nearest(count, NearestKeys(s));
    const std::span<const std::uint32_t> nearby = file.nearby_lists(list);
    TileWalk walk(nearby, file.list_start[nearby[0]], panels_for(options.tile_rows));
    TileScratch scratch;
    const std::size_t measured =
        measure_tiles(x, file, queries, kMembersLists, walk, scratch,
                      [&](const Tile& tile, const float* distances) {
                          for (std::size_t q = 0; q < count; ++q) {
                              const std::size_t before = nearest[q].offers_taken();
                              offer_row(nearest[q], distances + q * tile.size(), tile.ids.data(),
                                        tile.size(), queries.id(q));
                              span_taken += nearest[q].offers_taken() - before;
                          }
                          span_members += tile.size();
                          if (span_members < span) return true;
                          const bool going = walk.lists_walked() < file.min_probes ||
                                             static_cast<double>(span_taken) >= settled;
                          span_taken = 0;
                          span_members = 0;
                          return going;
                      });
    return {measured, std::min(walk.lists_walked(), file.max_probes)};
}

// Every list's probes: the trial lists' from their scans, the others' inherited.
std::vector<std::size_t> list_probes(const Matrix& x, const InvertedFile& file,
                                     const InvertedFileOptions& options, std::size_t per_point,
                                     const std::vector<std::uint32_t>& chain,
                                     std::size_t& measured) {
    std::vector<std::size_t> probes(file.lists, 0);
    std::vector<std::size_t> trial_pairs(file.lists, 0);
    const std::size_t every = std::max<std::size_t>(options.probe_every, 1);
    std::vector<bool> trial(file.lists, false);
    for (std::size_t c = 0; c < chain.size(); c += every) trial[chain[c]] = true;
    // The span in member rows (tiles hold whole panels, padding included, as the tile loop
    // counts them).
    const auto span =
        std::max(options.tile_rows,
                 static_cast<std::size_t>(std::ceil(options.settled_span_share *
                                                    static_cast<double>(file.home.size()))));
    parallel_for(0, file.lists, 1, [&](std::size_t l) {
        if (!trial[l]) return;
        const Trial scan =
            trial_scan(x, file, static_cast<std::uint32_t>(l), options, per_point, span);
        probes[l] = scan.probes;
        trial_pairs[l] = scan.measured;
    });
    for (const std::size_t pairs : trial_pairs) measured += pairs;
    for (std::size_t c = 0; c < chain.size(); ++c) {
        const std::uint32_t l = chain[c];
        if (trial[l]) continue;
        const std::span<const std::uint32_t> nearby = file.nearby_lists(l);
        const auto found =
            std::find_if(nearby.begin(), nearby.end(), [&](std::uint32_t b) { return trial[b]; });
        probes[l] = found != nearby.end() ? probes[*found] : probes[chain[c - c % every]];
    }
    return probes;
}

// Per list: row_lists_factor times its list's probes, at least min_probes, at most the lists
// kept per row.
std::vector<std::size_t> row_probes(const InvertedFile& file, const InvertedFileOptions& options,
                                    const std::vector<std::size_t>& list_probes) {
    std::vector<std::size_t> probes(file.lists, 0);
    for (std::size_t l = 0; l < file.lists; ++l) {
        const double wanted =
            std::ceil(options.row_lists_factor *
                      static_cast<double>(std::max<std::size_t>(list_probes[l], 1)));
        probes[l] = std::clamp<std::size_t>(
            std::max(static_cast<std::size_t>(wanted), file.min_probes), 1, file.max_row_probes);
    }
    return probes;
}

// Where the probes reach a small share of the row pairs, the lists are well apart and a list's
// rows need about the same lists: every pair of lists that either side probes is measured
// whole. Otherwise each row reaches the lists nearest to itself.
bool measure_by_rows(const InvertedFile& file, const InvertedFileOptions& options,
                     const std::vector<std::size_t>& list_probes, std::size_t n) {
    double reached = 0.0;
    for (std::uint32_t l = 0; l < file.lists; ++l) {
        if (file.list_rows[l] == 0) continue;
        const std::span<const std::uint32_t> nearby = file.nearby_lists(l);
        std::size_t members = 0;
        for (std::size_t p = 0; p < list_probes[l]; ++p) members += file.list_rows[nearby[p]];
        reached += static_cast<double>(file.list_rows[l]) * static_cast<double>(members);
    }
    return reached >= options.row_reach_share * static_cast<double>(n) * static_cast<double>(n);
}

}  // namespace

ProbePlan plan_probes(const Matrix& x, const InvertedFile& file, const InvertedFileOptions& options,
                      std::size_t per_point) {
    ProbePlan plan;
    plan.chain = list_chain(file);
    plan.list_probes = list_probes(x, file, options, per_point, plan.chain, plan.measured);
    plan.row_probes = row_probes(file, options, plan.list_probes);
    plan.by_rows = measure_by_rows(file, options, plan.list_probes, x.rows());
    return plan;
}

}  // namespace vk::reducer
