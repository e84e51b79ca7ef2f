#include "reducer/search_passes.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "reducer/parallel.hpp"
#include "reducer/search_tiles.hpp"

namespace vk::reducer {
namespace {

constexpr std::size_t kQueryChunk = 384;  // rows of one list per task at most
constexpr std::size_t kGroupRows = 768;   // rows per task of the pass by rows at most

// A pass's tasks: each a run of segments of query rows, with an estimate of its work.
struct Tasks {
    struct Task {
        std::size_t begin, end;  // segments
        std::size_t work;
    };
    std::vector<Segment> segments;
    std::vector<Task> tasks;

    void add_task(Segment rows, std::size_t work) {
        tasks.push_back({segments.size(), segments.size() + 1, work});
        segments.push_back(rows);
    }
    void add_to_last(Segment rows, std::size_t work) {
        segments.push_back(rows);
        tasks.back().end = segments.size();
        tasks.back().work += work;
    }
};

// Runs measure(segments) for every task, the largest first so that no large task starts last;
// answers the sum of what the tasks answer.
template <class Measure>
std::size_t run_largest_first(Tasks& tasks, Measure&& measure) {
    std::stable_sort(tasks.tasks.begin(), tasks.tasks.end(),
                     [](const Tasks::Task& a, const Tasks::Task& b) { return a.work > b.work; });
    std::vector<std::size_t> measured(tasks.tasks.size());
    parallel_for(0, tasks.tasks.size(), 1, [&](std::size_t t) {
        const Tasks::Task& task = tasks.tasks[t];
        measured[t] = measure(
            std::span<const Segment>(tasks.segments).subspan(task.begin, task.end - task.begin));
    });
    std::size_t total = 0;
    for (const std::size_t pairs : measured) total += pairs;
    return total;
}

// The rows of list l in chunks of at most kQueryChunk, given to add(chunk, rows from the chunk
// to the end of the list).
template <class Add>
void chunks_of(const InvertedFile& file, std::uint32_t l, Add&& add) {
    const std::size_t end = file.list_start[l] + file.list_rows[l];
    for (std::size_t p = file.list_start[l]; p < end; p += kQueryChunk) {
        add(Segment{l, p, std::min(kQueryChunk, end - p)}, end - p);
    }
}

// The unordered pairs of distinct lists to measure: {A, B} for every list A with rows and each
// other list B with rows among the first list_probes[A] lists nearby A (A itself first). Each
// pair once, as partners[min(A, B)] holding max(A, B), ascending.
std::vector<std::vector<std::uint32_t>> list_pairs(const InvertedFile& file,
                                                   const std::vector<std::size_t>& list_probes) {
    std::vector<std::vector<std::uint32_t>> partners(file.lists);
    for (std::uint32_t a = 0; a < file.lists; ++a) {
        if (file.list_rows[a] == 0) continue;
        const std::span<const std::uint32_t> nearby = file.nearby_lists(a);
        for (std::size_t p = 0; p < list_probes[a]; ++p) {
            const std::uint32_t b = nearby[p];
            if (b == a || file.list_rows[b] == 0) continue;
            partners[std::min(a, b)].push_back(std::max(a, b));
        }
    }
    for (auto& list : partners) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return partners;
}

// Whether the row at position `position` of list `home` measures list `list`: one of its
// nearest lists that it measures.
bool measures(const InvertedFile& file, std::uint32_t home, std::size_t position,
              std::uint32_t list) {
    return row_lists(file, home, position, [list](auto lists) {
        return std::find(lists.begin(), lists.end(), list) != lists.end();
    });
}

// One task of the pass by rows: the rows of a few neighbouring lists (`segments`). Each row
// measures the lists nearest to the row itself that fill_row_lists kept for it (its own list
// first, measured by the first pass): a row near the border of its list reaches across that
// border, a row deep inside does not look past its neighbours.
// The task's rows that measure one list are its queries against that list's tiles together
// (neighbouring lists measure mostly the same lists, so a member panel read once serves many
// rows). A pair of rows in lists A ≠ B is offered once: by the row of A when only it measures B,
// by the row of B when only it measures A, by the row of the list with the smaller index when
// both do (the other side may measure it too, but does not offer it).
std::size_t measure_rows_task(const Matrix& x, const InvertedFile& file,
                              std::span<const Segment> segments, const InvertedFileOptions& options,
                              CandidateHeaps& heaps) {
    const std::size_t d = x.cols();
    // The task's rows, by segment: their positions and lists.
    std::vector<std::size_t> row_position;
    std::vector<std::uint32_t> row_list;
    for (const Segment& segment : segments) {
        for (std::size_t p = segment.first; p < segment.first + segment.count; ++p) {
            row_position.push_back(p);
            row_list.push_back(segment.list);
        }
    }
    // (list measured, task row) for every list a row of the task measures, by list and row.
    std::vector<std::uint64_t> wanted;
    for (std::size_t t = 0; t < row_position.size(); ++t) {
        row_lists(file, row_list[t], row_position[t], [&](auto lists) {
            for (const std::uint32_t l : lists) {
                if (l != row_list[t] && file.list_rows[l] > 0) {
                    wanted.push_back((std::uint64_t{l} << 32) | t);
                }
            }
        });
    }
    std::sort(wanted.begin(), wanted.end());

    // The task's rows copied side by side: each is packed for many lists, and packing reads a
    // row from here rather than from anywhere in the data.
    std::vector<float> task_rows(row_position.size() * d);
    for (std::size_t t = 0; t < row_position.size(); ++t) {
        const float* row = x.data() + std::size_t{file.order[row_position[t]]} * d;
        std::copy(row, row + d, task_rows.data() + t * d);
    }
    const std::size_t tile_panels = panels_for(options.tile_rows);
    std::vector<std::uint32_t> mask_lists;  // the lists of the task's rows that mask members
    // For each: the list's members it offers, kPadding for the others.
    std::vector<std::vector<std::uint32_t>> masks;
    std::vector<const std::uint32_t*> offers;   // per query: the member ids of the list it offers
    std::vector<const std::uint32_t*> offered;  // the same from the current tile's first column
    QueryRows queries(task_rows.data(), d, options);
    TileScratch scratch;
    std::size_t measured = 0;
    for (std::size_t g = 0; g < wanted.size();) {
        const auto other = static_cast<std::uint32_t>(wanted[g] >> 32);
        const std::size_t start = file.list_start[other];
        const std::size_t stop = file.list_start[other + 1];
        const std::uint32_t* whole = file.order.data() + start;
        queries.clear();
        offers.clear();
        mask_lists.clear();
        for (; g < wanted.size() && (wanted[g] >> 32) == other; ++g) {
            const std::size_t t = static_cast<std::uint32_t>(wanted[g]);
            const std::uint32_t list = row_list[t];
            const std::uint32_t* ids = whole;
            if (other < list) {
                // The members that measure this row's list offer the pair themselves.
                std::size_t m = 0;
                while (m < mask_lists.size() && mask_lists[m] != list) ++m;
                if (m == mask_lists.size()) {
                    mask_lists.push_back(list);
                    if (masks.size() < mask_lists.size()) masks.emplace_back();
                    std::vector<std::uint32_t>& mask = masks[m];
                    mask.assign(whole, whole + (stop - start));
                    bool any = false;
                    for (std::size_t k = 0; k < file.list_rows[other]; ++k) {
                        if (measures(file, other, start + k, list)) {
                            mask[k] = kPadding;
                        } else {
                            any = true;
                        }
                    }
                    if (!any) mask.clear();
                }
                if (masks[m].empty()) continue;  // nothing left for this row to offer
                ids = masks[m].data();
            }
            queries.add(file, list, row_position[t], static_cast<std::uint32_t>(t));
            offers.push_back(ids);
        }
        if (queries.size() == 0) continue;
        const std::uint32_t lists[] = {other};
        TileWalk walk(lists, start, tile_panels);
        offered.resize(offers.size());
        // The offsets from the members' list: the task's rows come from several lists.
        measured += measure_tiles(
            x, file, queries, other, walk, scratch, [&](const Tile& tile, const float* distances) {
                const std::size_t column = tile.segments.front().first - start;
                for (std::size_t r = 0; r < offers.size(); ++r) offered[r] = offers[r] + column;
                offer_both_ways(queries, offered, tile, distances, 0, heaps);
                return true;
            });
    }
    return measured;
}

}  // namespace

std::size_t measure_own_lists(const Matrix& x, const InvertedFile& file,
                              const InvertedFileOptions& options, CandidateHeaps& heaps) {
    Tasks tasks;
    for (std::uint32_t l = 0; l < file.lists; ++l) {
        chunks_of(file, l, [&](Segment chunk, std::size_t rest) {
            tasks.add_task(chunk, chunk.count * rest);
        });
    }
    // Each chunk against the rows of its list from the chunk on: the chunk's rows take every
    // member, the members after the chunk take the chunk's rows (the chunk's own pairs are
    // offered both ways as queries).
    return run_largest_first(tasks, [&](std::span<const Segment> task) {
        const Segment chunk = task.front();
        QueryRows queries(x.data(), x.cols(), options);
        take_queries(file, chunk, queries);
        const std::uint32_t lists[] = {chunk.list};
        TileWalk walk(lists, chunk.first, panels_for(options.tile_rows));
        TileScratch scratch;
        return measure_tiles(x, file, queries, chunk.list, walk, scratch,
                             [&](const Tile& tile, const float* distances) {
                                 offer_both_ways(queries, {}, tile, distances,
                                                 chunk.first + chunk.count, heaps);
                                 return true;
                             });
    });
}

std::size_t measure_list_pairs(const Matrix& x, const InvertedFile& file,
                               const InvertedFileOptions& options, const ProbePlan& plan,
                               CandidateHeaps& heaps) {
    const std::vector<std::vector<std::uint32_t>> partners = list_pairs(file, plan.list_probes);
    Tasks tasks;
    for (std::uint32_t l = 0; l < file.lists; ++l) {
        if (partners[l].empty()) continue;
        std::size_t members = 0;
        for (const std::uint32_t b : partners[l]) members += file.list_rows[b];
        chunks_of(file, l, [&](Segment chunk, std::size_t) {
            tasks.add_task(chunk, chunk.count * members);
        });
    }
    // Each chunk of a list against every row of its partner lists.
    return run_largest_first(tasks, [&](std::span<const Segment> task) {
        const Segment chunk = task.front();
        QueryRows queries(x.data(), x.cols(), options);
        take_queries(file, chunk, queries);
        const std::vector<std::uint32_t>& lists = partners[chunk.list];
        TileWalk walk(lists, file.list_start[lists.front()], panels_for(options.partner_tile_rows));
        TileScratch scratch;
        // The offsets from the queries' list: the members come from several lists.
        return measure_tiles(x, file, queries, chunk.list, walk, scratch,
                             [&](const Tile& tile, const float* distances) {
                                 offer_both_ways(queries, {}, tile, distances, 0, heaps);
                                 return true;
                             });
    });
}

std::size_t measure_row_lists(const Matrix& x, const InvertedFile& file,
                              const InvertedFileOptions& options, const ProbePlan& plan,
                              CandidateHeaps& heaps) {
    // Tasks: runs of neighbouring lists (chained), each list's rows in chunks, a task at most
    // kGroupRows rows.
    Tasks tasks;
    std::size_t task_rows = 0;
    for (const std::uint32_t l : plan.chain) {
        const std::span<const std::uint32_t> nearby = file.nearby_lists(l);
        std::size_t members = 0;
        for (std::size_t p = 0; p < std::min(plan.row_probes[l], file.max_probes); ++p) {
            members += file.list_rows[nearby[p]];
        }
        chunks_of(file, l, [&](Segment chunk, std::size_t) {
            if (tasks.tasks.empty() || task_rows + chunk.count > kGroupRows) {
                tasks.add_task(chunk, chunk.count * members);
                task_rows = chunk.count;
            } else {
                tasks.add_to_last(chunk, chunk.count * members);
                task_rows += chunk.count;
            }
        });
    }
    return run_largest_first(tasks, [&](std::span<const Segment> task) {
        return measure_rows_task(x, file, task, options, heaps);
    });
}

}  // namespace vk::reducer
