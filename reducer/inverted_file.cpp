// The approximate neighbour search: an inverted file searched with blocked matrix products.
//
// 1. k-means (Lloyd) on a fixed sample of the rows gives the lists' centroids.
// 2. Every row finds its nearest centroids; the nearest is its home list, the first
//    `probes` of them are the lists it scans.
// 3. The rows are copied in list order, so that every list is one contiguous block. The rows of
//    one home list (the queries of one task) are measured against each list that any of them
//    probes with one matrix product per list, and each keeps its nearest candidates.
// 4. The kept candidates are re-measured directly (the summed squared differences, as on the
//    exact path) and ranked by that distance, then by row index.
// 5. One round of neighbour-of-neighbour refinement: each row also measures the nearest
//    candidates of its nearest candidates, directly, and keeps the nearest of all.
//
// Every step runs on a partition of the work fixed by the data alone (sample, lists, blocks of
// rows), and every ranking is by a unique key, so the table is the same on any pool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "blas.hpp"
#include "reducer/distance.hpp"
#include "reducer/nearest_keys.hpp"
#include "reducer/neighbors.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
namespace vk::reducer {
namespace {
double debug_clock() {
    static auto last = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    const double t = std::chrono::duration<double>(now - last).count();
    last = now;
    return t;
}

constexpr std::uint64_t kSampleSeed = 0x9d2c5680a1b3e4f7ULL;
constexpr std::size_t kSamplePerList = 32;
constexpr std::size_t kLloydIterations = 6;
constexpr std::size_t kRowBlock = 256;    // rows per matrix product when assigning rows
constexpr std::size_t kQueryChunk = 384;  // queries per search task at most
constexpr std::size_t kMemberTile = 2048;  // list members per matrix product at most

const std::string kConstructFailure = "failed to construct index: ";
const std::string kReserveFailure = "failed to reserve space for vectors: ";

std::size_t list_count(std::size_t n, const InvertedFileOptions& options) {
    const double lists = std::round(options.lists_per_root * std::sqrt(static_cast<double>(n)));
    return std::clamp<std::size_t>(static_cast<std::size_t>(lists), 1, n);
}

std::size_t probe_count(std::size_t lists, const InvertedFileOptions& options) {
    const auto probes = static_cast<std::size_t>(
        std::ceil(options.probe_fraction * static_cast<double>(lists)));
    return std::clamp<std::size_t>(std::max(probes, options.min_probes), 1, lists);
}

void squared_norms(const float* rows, std::size_t count, std::size_t d, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const float* row = rows + i * d;
        float sum = 0.0f;
        for (std::size_t c = 0; c < d; ++c) sum += row[c] * row[c];
        out[i] = sum;
    }
}

// The structure the search needs beyond the candidate table: allocated in one place, so that
// running out of memory there is the index's own failure.
struct InvertedFile {
    std::size_t lists = 0;
    std::size_t probes = 0;
    Matrix centroids;                       // lists × d
    std::vector<float> centroid_norms;      // lists
    std::vector<std::uint32_t> probe_lists;  // n × probes, nearest list first
    std::vector<std::uint32_t> list_start;  // lists + 1 offsets into `order`
    std::vector<std::uint32_t> order;       // rows in list order
    std::vector<float> ordered_rows;        // n × d, the rows in list order
    std::vector<float> ordered_norms;       // n
};

std::variant<InvertedFile, ReducerError> create_inverted_file(std::size_t dimensions,
                                                              std::size_t capacity,
                                                              const InvertedFileOptions& options) {
    InvertedFile file;
    file.lists = list_count(std::max<std::size_t>(capacity, 1), options);
    file.probes = probe_count(file.lists, options);
    try {
        file.centroids = Matrix(file.lists, dimensions);
        file.centroid_norms.resize(file.lists);
        file.list_start.resize(file.lists + 1);
    } catch (const std::exception& e) {
        return ReducerError{kConstructFailure + e.what()};
    }
    // Row indices are 32-bit in the lists and in the candidate table.
    if (capacity > std::numeric_limits<std::uint32_t>::max()) {
        return ReducerError{kReserveFailure + "capacity " + std::to_string(capacity) +
                            " exceeds the index limit of " +
                            std::to_string(std::numeric_limits<std::uint32_t>::max()) +
                            " vectors"};
    }
    try {
        file.probe_lists.reserve(capacity * file.probes);
        file.order.reserve(capacity);
        file.ordered_rows.reserve(capacity * dimensions);
        file.ordered_norms.reserve(capacity);
    } catch (const std::exception& e) {
        return ReducerError{kReserveFailure + e.what()};
    }
    return file;
}

// For each of `count` rows (row-major, with their squared norms), the `keep` nearest centroids as
// keys (squared distance, list), nearest first. Distances through one product per block.
void nearest_lists(const float* rows, const float* norms, std::size_t count, std::size_t d,
                   const InvertedFile& file, std::size_t keep, std::uint32_t* out) {
    const std::size_t blocks = (count + kRowBlock - 1) / kRowBlock;
    parallel_for(0, blocks, 1, [&](std::size_t block) {
        const std::size_t first = block * kRowBlock;
        const std::size_t rows_here = std::min(kRowBlock, count - first);
        std::vector<float> products(rows_here * file.lists);
        matrix_product_transposed(rows + first * d, rows_here, file.centroids.data(), file.lists,
                                  d, products.data(), file.lists);
        std::vector<std::uint64_t> keys(file.lists);
        for (std::size_t r = 0; r < rows_here; ++r) {
            const float* dots = products.data() + r * file.lists;
            for (std::size_t l = 0; l < file.lists; ++l) {
                const float squared =
                    (norms[first + r] + file.centroid_norms[l]) - 2.0f * dots[l];
                keys[l] = candidate_key(squared, static_cast<std::uint32_t>(l));
            }
            std::partial_sort(keys.begin(), keys.begin() + keep, keys.end());
            for (std::size_t p = 0; p < keep; ++p) {
                out[(first + r) * keep + p] = key_row(keys[p]);
            }
        }
    });
}

// Lloyd's k-means on a sample of the rows drawn with a fixed seed.
void train_centroids(const Matrix& x, InvertedFile& file) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    const std::size_t lists = file.lists;
    const std::size_t sample_size = std::min(n, lists * kSamplePerList);
    std::vector<std::uint32_t> pick(n);
    for (std::size_t i = 0; i < n; ++i) pick[i] = static_cast<std::uint32_t>(i);
    Random random(kSampleSeed);
    for (std::size_t i = 0; i < sample_size; ++i) {
        std::swap(pick[i], pick[i + random.uniform_index(n - i)]);
    }
    pick.resize(sample_size);
    std::vector<float> sample(sample_size * d);
    for (std::size_t i = 0; i < sample_size; ++i) {
        std::copy_n(x.data() + std::size_t{pick[i]} * d, d, sample.data() + i * d);
    }
    std::vector<float> sample_norms(sample_size);
    squared_norms(sample.data(), sample_size, d, sample_norms.data());
    // The first `lists` sampled rows (a uniform draw) start as centroids.
    std::copy_n(sample.data(), lists * d, file.centroids.data());

    std::vector<std::uint32_t> nearest(sample_size);
    std::vector<double> sums(lists * d);
    std::vector<std::size_t> sizes(lists);
    for (std::size_t iteration = 0; iteration < kLloydIterations; ++iteration) {
        squared_norms(file.centroids.data(), lists, d, file.centroid_norms.data());
        nearest_lists(sample.data(), sample_norms.data(), sample_size, d, file, 1,
                      nearest.data());
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(sizes.begin(), sizes.end(), 0);
        for (std::size_t i = 0; i < sample_size; ++i) {
            const std::size_t l = nearest[i];
            ++sizes[l];
            const float* row = sample.data() + i * d;
            double* sum = sums.data() + l * d;
            for (std::size_t c = 0; c < d; ++c) sum[c] += row[c];
        }
        // A list that lost all its rows keeps its centroid.
        for (std::size_t l = 0; l < lists; ++l) {
            if (sizes[l] == 0) continue;
            for (std::size_t c = 0; c < d; ++c) {
                file.centroids.data()[l * d + c] =
                    static_cast<float>(sums[l * d + c] / static_cast<double>(sizes[l]));
            }
        }
    }
    squared_norms(file.centroids.data(), lists, d, file.centroid_norms.data());
}

// Every row's probes, the lists' members and the rows copied in list order.
void fill_lists(const Matrix& x, InvertedFile& file) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    std::vector<float> norms(n);
    parallel_for(0, (n + kRowBlock - 1) / kRowBlock, 1, [&](std::size_t block) {
        const std::size_t first = block * kRowBlock;
        squared_norms(x.data() + first * d, std::min(kRowBlock, n - first), d,
                      norms.data() + first);
    });
    file.probe_lists.resize(n * file.probes);
    nearest_lists(x.data(), norms.data(), n, d, file, file.probes, file.probe_lists.data());

    std::fill(file.list_start.begin(), file.list_start.end(), 0);
    for (std::size_t i = 0; i < n; ++i) ++file.list_start[file.probe_lists[i * file.probes] + 1];
    for (std::size_t l = 0; l < file.lists; ++l) file.list_start[l + 1] += file.list_start[l];
    file.order.resize(n);
    std::vector<std::uint32_t> next(file.list_start.begin(), file.list_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        file.order[next[file.probe_lists[i * file.probes]]++] = static_cast<std::uint32_t>(i);
    }
    file.ordered_rows.resize(n * d);
    file.ordered_norms.resize(n);
    parallel_for(0, (n + kRowBlock - 1) / kRowBlock, 1, [&](std::size_t block) {
        const std::size_t first = block * kRowBlock;
        for (std::size_t p = first; p < std::min(first + kRowBlock, n); ++p) {
            std::copy_n(x.data() + std::size_t{file.order[p]} * d, d,
                        file.ordered_rows.data() + p * d);
            file.ordered_norms[p] = norms[file.order[p]];
        }
    });
}

// The table entries of row i from its kept keys: re-measured directly, nearest first.
void write_candidates(const Matrix& x, std::size_t i, const std::vector<std::uint64_t>& kept,
                      std::vector<std::uint64_t>& exact, CandidateTable& table) {
    const std::size_t d = x.cols();
    const std::size_t s = table.per_point;
    exact.clear();
    for (const std::uint64_t key : kept) {
        const std::uint32_t j = key_row(key);
        exact.push_back(candidate_key(
            squared_distance(x.data() + i * d, x.data() + std::size_t{j} * d, d), j));
    }
    std::sort(exact.begin(), exact.end());
    for (std::size_t c = 0; c < std::min(s, exact.size()); ++c) {
        table.indices[i * s + c] = key_row(exact[c]);
        table.distances[i * s + c] = key_distance(exact[c]);
    }
}

// The lists a block of queries scans: those that most of its queries count among their own
// nearest, each list scored by the ranks at which the queries hold it, best first.
void block_lists(const InvertedFile& file, std::size_t first, std::size_t count,
                 std::size_t wanted, std::vector<std::uint64_t>& scores,
                 std::vector<std::uint32_t>& chosen) {
    const std::size_t probes = file.probes;
    scores.clear();
    for (std::size_t q = 0; q < count; ++q) {
        const std::uint32_t* lists =
            file.probe_lists.data() + std::size_t{file.order[first + q]} * probes;
        for (std::size_t p = 0; p < probes; ++p) {
            scores.push_back((std::uint64_t{lists[p]} << 32) | (probes - p));
        }
    }
    std::sort(scores.begin(), scores.end());
    // Merge to one entry per list: key (−score, list) so that sorting ranks best first.
    std::size_t merged = 0;
    for (std::size_t v = 0; v < scores.size();) {
        const std::uint64_t list = scores[v] >> 32;
        std::uint64_t score = 0;
        for (; v < scores.size() && (scores[v] >> 32) == list; ++v) score += scores[v] & 0xffffffffu;
        scores[merged++] = ((UINT32_MAX - score) << 32) | list;
    }
    scores.resize(merged);
    const std::size_t take = std::min(wanted, merged);
    std::partial_sort(scores.begin(), scores.begin() + take, scores.end());
    chosen.clear();
    for (std::size_t c = 0; c < take; ++c) chosen.push_back(static_cast<std::uint32_t>(scores[c]));
}

// One task: the queries at positions [first, first + count) of the list order, all of one home
// list, against every member of the lists the block scans, in products of tiles of members.
void search_chunk(const Matrix& x, const InvertedFile& file, std::size_t first, std::size_t count,
                  std::size_t wanted_lists, CandidateTable& table) {
    const std::size_t d = x.cols();
    const std::size_t s = table.per_point;
    std::vector<std::uint64_t> scores;
    std::vector<std::uint32_t> lists;
    block_lists(file, first, count, wanted_lists, scores, lists);
    // The positions of the scanned members, in list order.
    std::vector<std::uint32_t> members;
    for (const std::uint32_t l : lists) {
        for (std::uint32_t p = file.list_start[l]; p < file.list_start[l + 1]; ++p) members.push_back(p);
    }

    std::vector<NearestKeys> nearest(count, NearestKeys(s));
    std::vector<float> tile_rows;
    std::vector<float> tile_norms;
    std::vector<std::uint32_t> tile_ids;
    std::vector<float> products;
    const float* query_rows = file.ordered_rows.data() + first * d;
    for (std::size_t tile = 0; tile < members.size(); tile += kMemberTile) {
        const std::size_t size = std::min(kMemberTile, members.size() - tile);
        tile_rows.resize(size * d);
        tile_norms.resize(size);
        tile_ids.resize(size);
        for (std::size_t m = 0; m < size; ++m) {
            const std::size_t position = members[tile + m];
            std::copy_n(file.ordered_rows.data() + position * d, d, tile_rows.data() + m * d);
            tile_norms[m] = file.ordered_norms[position];
            tile_ids[m] = file.order[position];
        }
        products.resize(count * size);
        matrix_product_transposed(query_rows, count, tile_rows.data(), size, d, products.data(),
                                  size);
        for (std::size_t q = 0; q < count; ++q) {
            const std::uint32_t i = file.order[first + q];
            const float query_norm = file.ordered_norms[first + q];
            float* row = products.data() + q * size;
            for (std::size_t m = 0; m < size; ++m) {
                row[m] = (query_norm + tile_norms[m]) - 2.0f * row[m];
            }
            NearestKeys& keep = nearest[q];
            for (std::size_t m = 0; m < size; ++m) {
                if (tile_ids[m] != i) keep.offer(row[m], tile_ids[m]);
            }
        }
    }
    std::vector<std::uint64_t> exact;
    for (std::size_t q = 0; q < count; ++q) {
        const std::size_t i = file.order[first + q];
        if (nearest[q].sorted().size() < s) {
            // The probed lists held too few rows (small or degenerate data): every row instead.
            nearest[q].reset();
            for (std::size_t j = 0; j < x.rows(); ++j) {
                if (j == i) continue;
                nearest[q].offer(squared_distance(x.data() + i * d, x.data() + j * d, d),
                                 static_cast<std::uint32_t>(j));
            }
        }
        write_candidates(x, i, nearest[q].sorted(), exact, table);
    }
}

// One round of neighbour-of-neighbour refinement, from `table` into a new table: row i measures
// the first `reach` candidates of each of its first `reach` candidates that it does not already
// hold, and keeps the s nearest of all.
CandidateTable refine(const Matrix& x, const CandidateTable& table, std::size_t reach) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    const std::size_t s = table.per_point;
    reach = std::min(reach, s);
    CandidateTable refined;
    refined.per_point = s;
    refined.indices.assign(n * s, 0);
    refined.distances.assign(n * s, 0.0f);
    parallel_for(0, (n + 63) / 64, 1, [&](std::size_t block) {
        std::vector<std::uint32_t> heard;
        std::vector<std::uint64_t> keys;
        for (std::size_t i = block * 64; i < std::min(n, block * 64 + 64); ++i) {
            const std::uint32_t* own = table.indices.data() + i * s;
            const float* row = x.data() + i * d;
            keys.clear();
            for (std::size_t c = 0; c < s; ++c) {
                keys.push_back(candidate_key(
                    squared_distance(row, x.data() + std::size_t{own[c]} * d, d), own[c]));
            }
            heard.clear();
            for (std::size_t a = 0; a < reach; ++a) {
                const std::uint32_t* theirs = table.indices.data() + std::size_t{own[a]} * s;
                heard.insert(heard.end(), theirs, theirs + reach);
            }
            std::sort(heard.begin(), heard.end());
            heard.erase(std::unique(heard.begin(), heard.end()), heard.end());
            std::vector<std::uint32_t> held(own, own + s);
            std::sort(held.begin(), held.end());
            for (const std::uint32_t j : heard) {
                if (j == i || std::binary_search(held.begin(), held.end(), j)) continue;
                keys.push_back(
                    candidate_key(squared_distance(row, x.data() + std::size_t{j} * d, d), j));
            }
            std::partial_sort(keys.begin(), keys.begin() + s, keys.end());
            for (std::size_t c = 0; c < s; ++c) {
                refined.indices[i * s + c] = key_row(keys[c]);
                refined.distances[i * s + c] = key_distance(keys[c]);
            }
        }
    });
    return refined;
}

}  // namespace

std::variant<std::monostate, ReducerError> check_index_capacity(std::size_t dimensions,
                                                                std::size_t capacity) {
    auto created = create_inverted_file(dimensions, capacity, InvertedFileOptions{});
    if (auto* error = std::get_if<ReducerError>(&created)) return std::move(*error);
    return std::monostate{};
}

std::variant<CandidateTable, ReducerError> approximate_candidates(
    const Matrix& x, std::size_t per_point, const InvertedFileOptions& options) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    auto created = create_inverted_file(d, n, options);
    if (auto* error = std::get_if<ReducerError>(&created)) return std::move(*error);
    InvertedFile& file = std::get<InvertedFile>(created);

    CandidateTable table;
    table.per_point = per_point;
    table.indices.assign(n * per_point, 0);
    table.distances.assign(n * per_point, 0.0f);
    if (per_point == 0) return table;

    debug_clock();
    train_centroids(x, file);
    if (std::getenv("VK_DEBUG_IVF")) std::fprintf(stderr, "trained t %.2f\n", debug_clock());
    fill_lists(x, file);

    const std::size_t block_probes = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::ceil(options.block_probe_factor * double(file.probes))), 1,
        file.lists);
    // Tasks: the home lists, cut into chunks of at most kQueryChunk queries.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;
    for (std::size_t l = 0; l < file.lists; ++l) {
        for (std::size_t p = file.list_start[l]; p < file.list_start[l + 1]; p += kQueryChunk) {
            chunks.emplace_back(static_cast<std::uint32_t>(p),
                                static_cast<std::uint32_t>(std::min<std::size_t>(
                                    kQueryChunk, file.list_start[l + 1] - p)));
        }
    }
    if (std::getenv("VK_DEBUG_IVF")) {
        double scanned = 0;
        std::size_t largest = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t p = 0; p < file.probes; ++p) {
                const auto l = file.probe_lists[i * file.probes + p];
                scanned += file.list_start[l + 1] - file.list_start[l];
            }
        for (std::size_t l = 0; l < file.lists; ++l)
            largest = std::max<std::size_t>(largest, file.list_start[l + 1] - file.list_start[l]);
        std::fprintf(stderr, "lists %zu probes %zu scanned %.4f largest %zu  t %.2f\n", file.lists,
                     file.probes, scanned / double(n) / double(n), largest, debug_clock());
    }
    parallel_for(0, chunks.size(), 1, [&](std::size_t c) {
        search_chunk(x, file, chunks[c].first, chunks[c].second, block_probes, table);
    });
    if (std::getenv("VK_DEBUG_IVF")) std::fprintf(stderr, "search done t %.2f\n", debug_clock());
    file = InvertedFile{};
    for (std::size_t round = 0; round < options.refinement_rounds; ++round) {
        table = refine(x, table, options.refinement_reach);
    }
    if (std::getenv("VK_DEBUG_IVF")) std::fprintf(stderr, "refined t %.2f\n", debug_clock());
    return table;
}

}  // namespace vk::reducer
