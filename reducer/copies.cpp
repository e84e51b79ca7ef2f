#include "reducer/copies.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include "distance_kernels.hpp"
#include "failure.hpp"
#include "reducer/parallel.hpp"

namespace vk::reducer {
namespace {

// Rows are sorted by hash within buckets of the hash's top bits, one bucket per task.
constexpr std::size_t kBucketBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
constexpr std::size_t kRowBlock = 1024;    // rows per task when hashing and copying
constexpr std::size_t kExpandUnit = 1024;  // rows of the table written per task

// The bits a row's entry is hashed by: +0 and −0 alike (they compare equal).
std::uint32_t hashed_bits(float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return bits == 0x80000000u ? 0u : bits;
}

std::uint64_t row_hash(const float* row, std::size_t d) noexcept {
    std::uint64_t h = 0x243f6a8885a308d3ULL ^ d;
    for (std::size_t c = 0; c < d; ++c) {
        h = (h ^ hashed_bits(row[c])) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 32;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// Equal entry by entry as floats (so +0 == −0, and a NaN equals nothing).
bool same_row(const float* a, const float* b, std::size_t d) noexcept {
    for (std::size_t c = 0; c < d; ++c) {
        if (!(a[c] == b[c])) return false;
    }
    return true;
}

struct HashedRow {
    std::uint64_t hash;
    std::uint32_t row;
    bool operator<(const HashedRow& other) const noexcept {
        return std::tie(hash, row) < std::tie(other.hash, other.row);
    }
};

// The rows sorted by (hash, row), bucket by bucket; bucket_start gives each bucket's range.
std::vector<HashedRow> rows_by_hash(const Matrix& x, std::vector<std::size_t>& bucket_start) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    std::vector<std::uint64_t> hashes(n);
    parallel_for(0, (n + kRowBlock - 1) / kRowBlock, 1, [&](std::size_t block) {
        const std::size_t end = std::min(n, (block + 1) * kRowBlock);
        for (std::size_t i = block * kRowBlock; i < end; ++i)
            hashes[i] = row_hash(x.row(i).data(), d);
    });
    bucket_start.assign(kBuckets + 1, 0);
    for (const std::uint64_t h : hashes) ++bucket_start[(h >> (64 - kBucketBits)) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) bucket_start[b + 1] += bucket_start[b];
    std::vector<HashedRow> sorted(n);
    std::vector<std::size_t> next(bucket_start.begin(), bucket_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        sorted[next[hashes[i] >> (64 - kBucketBits)]++] = {hashes[i],
                                                           static_cast<std::uint32_t>(i)};
    }
    parallel_for(0, kBuckets, 1, [&](std::size_t b) {
        std::sort(sorted.begin() + bucket_start[b], sorted.begin() + bucket_start[b + 1]);
    });
    return sorted;
}

// first_of[row] = the first row identical to it, for the rows of one run of equal hashes
// (ascending): each row is compared with the distinct rows of the run met so far.
void mark_run(const Matrix& x, const HashedRow* run, std::size_t count,
              std::vector<std::uint32_t>& distinct, std::vector<std::uint32_t>& first_of) {
    distinct.clear();
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint32_t row = run[r].row;
        const auto same = std::find_if(distinct.begin(), distinct.end(), [&](std::uint32_t other) {
            return same_row(x.row(row).data(), x.row(other).data(), x.cols());
        });
        if (same == distinct.end()) {
            distinct.push_back(row);
            first_of[row] = row;
        } else {
            first_of[row] = *same;
        }
    }
}

// Each row's first identical row (itself when it is the first).
std::vector<std::uint32_t> first_copies(const Matrix& x) {
    std::vector<std::size_t> bucket_start;
    const std::vector<HashedRow> sorted = rows_by_hash(x, bucket_start);
    std::vector<std::uint32_t> first_of(x.rows());
    parallel_for(0, kBuckets, 1, [&](std::size_t b) {
        std::vector<std::uint32_t> distinct;
        std::size_t run = bucket_start[b];
        while (run < bucket_start[b + 1]) {
            std::size_t end = run + 1;
            while (end < bucket_start[b + 1] && sorted[end].hash == sorted[run].hash) ++end;
            mark_run(x, sorted.data() + run, end - run, distinct, first_of);
            run = end;
        }
    });
    return first_of;
}

// A candidate of a row while the table is expanded, ranked as exact search ranks it: by its
// squared distance, then by row. The squared distance is known only through `distance`, its
// square root, except where two groups lie at one distance (see group_candidates).
struct Candidate {
    float distance;
    float squared;
    std::uint32_t row;
    bool operator<(const Candidate& other) const noexcept {
        return std::tie(distance, squared, row) <
               std::tie(other.distance, other.squared, other.row);
    }
};

// The first `wanted` rows of group g (at most), each as a candidate at the distance given.
void add_members(const CopyGroups& groups, std::size_t g, float distance, float squared,
                 std::size_t wanted, std::vector<Candidate>& pool) {
    const std::size_t begin = groups.member_start[g];
    const std::size_t end = begin + std::min(wanted, groups.members_of(g));
    for (std::size_t p = begin; p < end; ++p)
        pool.push_back({distance, squared, groups.members[p]});
}

// Whether the representative's candidate e shares its distance with a neighbouring one.
bool shares_distance(const float* distances, std::size_t count, std::size_t e) noexcept {
    return (e > 0 && distances[e - 1] == distances[e]) ||
           (e + 1 < count && distances[e + 1] == distances[e]);
}

// The per_point + 1 nearest rows, ranked by (squared distance, row), among all rows as seen from
// a member of group g (the member itself included, at distance 0), given its representative's
// candidates `reps` among the representatives.
//
// Why this is the exact search's ranking. Let s = per_point and i a row of group g with
// representative r. Every row of g is identical to i: at distance 0 from it. A row j of
// another group h (representative r_h) is at the distance of r from r_h, bit for bit: the
// entries of i and r, and of j and r_h, are equal as floats (±0 at most differ, and a
// difference with ±0 is the same number), and a distance is summed in one fixed order
// wherever it is measured. So i ranks every other row j by the key (D(r, r_h), j), D the
// squared distance of the representatives, and j is never before r_h in its group.
//   Completeness: let the representatives' search be exact, listing the t = min(s, groups − 1)
// groups nearest to r by (D, representative). A row j of a group h not listed has a key above
// the key of each listed representative (D(r, r_h) is at least theirs, and when equal r_h > each
// of them while j ≥ r_h): at least t smaller keys, none of them i. If t < s every group is
// listed. Else, if i's own key (0, i) is below j's, there are s + 1 smaller keys counting i, so
// j is not among the s + 1 nearest of all rows; if not, i is not among them either and s keys
// (the listed representatives) precede j, so j is not among i's s nearest others. Either way
// the s nearest others of i are the s + 1 nearest of the rows gathered here (g and the listed
// groups) with i taken out, or their first s when i is not among them (write_row). Within a
// group only its first s + 1 rows can rank, and a listed group whose distance is above that of
// s + 1 rows gathered already cannot either (every one of its keys is larger).
//   Order: distances are the correctly rounded square roots of D, non-decreasing in D, so
// unequal distances rank as D does. Equal distances come from one group (one D), from distance
// 0 (D = 0, as the square root of a positive D is positive), or from several listed groups in a
// row of equal distances: only there is D itself measured, once per group.
void group_candidates(const Matrix& x, const CopyGroups& groups, const CandidateTable& reps,
                      std::size_t g, std::size_t per_point, std::vector<Candidate>& pool) {
    const std::size_t wanted = per_point + 1;
    pool.clear();
    add_members(groups, g, 0.0f, 0.0f, wanted, pool);
    const std::size_t listed = reps.per_point;
    const std::uint32_t* others = reps.indices.data() + g * listed;
    const float* distances = reps.distances.data() + g * listed;
    const float* row = x.row(groups.representatives[g]).data();
    float level = 0.0f;     // the distance of the last group gathered
    std::size_t below = 0;  // the candidates gathered strictly below `level`
    for (std::size_t e = 0; e < listed; ++e) {
        if (distances[e] > level) {
            level = distances[e];
            below = pool.size();
        }
        if (below >= wanted) break;
        const std::uint32_t h = others[e];
        const float squared =
            distances[e] > 0.0f && shares_distance(distances, listed, e)
                ? squared_distance(row, x.row(groups.representatives[h]).data(), x.cols())
                : 0.0f;
        add_members(groups, h, distances[e], squared, wanted, pool);
    }
    if (pool.size() < wanted) {
        fail_assertion("copies: fewer rows gathered than candidates wanted", pool.size(), wanted);
    }
    std::partial_sort(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(wanted), pool.end());
    pool.resize(wanted);
}

// Row i's candidates: the per_point + 1 nearest of its group's view without i itself.
void write_row(std::uint32_t i, const std::vector<Candidate>& nearest, CandidateTable& table) {
    const std::size_t s = table.per_point;
    std::size_t c = 0;
    for (const Candidate& candidate : nearest) {
        if (candidate.row == i) continue;
        if (c == s) break;
        table.indices[i * s + c] = candidate.row;
        table.distances[i * s + c] = candidate.distance;
        ++c;
    }
}

// The whole table from the representatives' table, in units of kExpandUnit rows in group order
// (a large group spreads over many units; each unit gathers each of its groups' candidates once).
CandidateTable expand(const Matrix& x, const CopyGroups& groups, const CandidateTable& reps,
                      std::size_t per_point) {
    const std::size_t n = x.rows();
    CandidateTable table;
    table.per_point = per_point;
    table.indices.assign(n * per_point, 0);
    table.distances.assign(n * per_point, 0.0f);
    parallel_for(0, (n + kExpandUnit - 1) / kExpandUnit, 1, [&](std::size_t unit) {
        const std::size_t begin = unit * kExpandUnit;
        const std::size_t end = std::min(n, begin + kExpandUnit);
        std::size_t g = static_cast<std::size_t>(
            std::upper_bound(groups.member_start.begin(), groups.member_start.end(), begin) -
            groups.member_start.begin() - 1);
        std::vector<Candidate> nearest;
        std::size_t gathered = std::numeric_limits<std::size_t>::max();
        for (std::size_t p = begin; p < end; ++p) {
            while (groups.member_start[g + 1] <= p) ++g;
            if (g != gathered) {
                group_candidates(x, groups, reps, g, per_point, nearest);
                gathered = g;
            }
            write_row(groups.members[p], nearest, table);
        }
    });
    return table;
}

// The representatives' rows, in group order.
Matrix representative_rows(const Matrix& x, const CopyGroups& groups) {
    const std::size_t d = x.cols();
    Matrix rows(groups.groups(), d);
    parallel_for(0, (groups.groups() + kRowBlock - 1) / kRowBlock, 1, [&](std::size_t block) {
        const std::size_t end = std::min(groups.groups(), (block + 1) * kRowBlock);
        for (std::size_t g = block * kRowBlock; g < end; ++g) {
            std::copy_n(x.row(groups.representatives[g]).data(), d, rows.row(g).data());
        }
    });
    return rows;
}

}  // namespace

CopyGroups find_copies(const Matrix& x) {
    const std::size_t n = x.rows();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        fail_assertion("copies: rows are indexed in 32 bits", n,
                       std::numeric_limits<std::uint32_t>::max());
    }
    std::vector<std::uint32_t> group_of = first_copies(x);
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) any = group_of[i] != i;
    if (!any) return {};
    // In place: a row's first copy comes before it, so its group is numbered already.
    CopyGroups groups;
    for (std::size_t i = 0; i < n; ++i) {
        if (group_of[i] == i) {
            group_of[i] = static_cast<std::uint32_t>(groups.representatives.size());
            groups.representatives.push_back(static_cast<std::uint32_t>(i));
        } else {
            group_of[i] = group_of[group_of[i]];
        }
    }
    groups.member_start.assign(groups.groups() + 1, 0);
    for (const std::uint32_t g : group_of) ++groups.member_start[g + 1];
    for (std::size_t g = 0; g < groups.groups(); ++g) {
        groups.member_start[g + 1] += groups.member_start[g];
    }
    groups.members.resize(n);
    std::vector<std::size_t> next(groups.member_start.begin(), groups.member_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        groups.members[next[group_of[i]]++] = static_cast<std::uint32_t>(i);
    return groups;
}

bool worth_grouping(const CopyGroups& groups, std::size_t rows) {
    double copy_pairs = 0.0;
    for (std::size_t g = 0; g < groups.groups(); ++g) {
        const auto size = static_cast<double>(groups.members_of(g));
        copy_pairs += size * (size - 1.0);
    }
    const auto n = static_cast<double>(rows);
    return copy_pairs > 0.0 && copy_pairs >= n * std::sqrt(n) / 8.0;
}

std::variant<CandidateTable, ReducerError> search_copies_once(const Matrix& x,
                                                              const CopyGroups& groups,
                                                              std::size_t per_point,
                                                              const CandidateSearch& search) {
    if (groups.groups() == 0 || per_point == 0) return search(x, per_point);
    // The representatives' own candidates among the other representatives; with one group
    // there are none, and every row's candidates are its copies.
    CandidateTable reps;
    reps.per_point = std::min(per_point, groups.groups() - 1);
    if (reps.per_point > 0) {
        auto found = search(representative_rows(x, groups), reps.per_point);
        if (auto* error = std::get_if<ReducerError>(&found)) return std::move(*error);
        reps = std::get<CandidateTable>(std::move(found));
    }
    return expand(x, groups, reps, per_point);
}

std::variant<CandidateTable, ReducerError> approximate_path_candidates(
    const Matrix& x, std::size_t per_point, std::size_t exact_search_limit,
    const InvertedFileOptions& options) {
    const CandidateSearch search =
        [&](const Matrix& rows, std::size_t count) -> std::variant<CandidateTable, ReducerError> {
        if (rows.rows() < exact_search_limit) return exact_candidates(rows, count);
        return approximate_candidates(rows, count, options);
    };
    CopyGroups groups = find_copies(x);
    if (!worth_grouping(groups, x.rows())) {
        groups = CopyGroups{};
        return search(x, per_point);
    }
    return search_copies_once(x, groups, per_point, search);
}

}  // namespace vk::reducer
