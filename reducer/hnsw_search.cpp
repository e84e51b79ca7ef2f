// The approximate neighbour search. The only file that includes hnswlib: its main header
// defines functions that are not inline, so it may appear in one translation unit only.
#include <hnswlib/hnswlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "reducer/distance.hpp"
#include "reducer/memory.hpp"
#include "reducer/neighbors.hpp"
#include "reducer/parallel.hpp"

namespace vk::reducer {
namespace {

constexpr std::size_t kLinks = 16;  // 32 on the base layer
constexpr std::size_t kEfConstruction = 128;
constexpr std::size_t kEfSearch = 64;
constexpr std::size_t kLevelSeed = 100;

// Squared Euclidean distance over rows stored as bfloat16, two bytes per value plus four for
// the row's norm.
class BFloat16Space final : public hnswlib::SpaceInterface<float> {
  public:
    explicit BFloat16Space(std::size_t dimensions) : dimensions_(dimensions) {}
    std::size_t get_data_size() override {
        return stored_row_halves(dimensions_) * sizeof(std::uint16_t);
    }
    hnswlib::DISTFUNC<float> get_dist_func() override { return bfloat16_distance_function(); }
    void* get_dist_func_param() override { return &dimensions_; }

  private:
    std::size_t dimensions_;
};

struct Index {
    explicit Index(std::size_t dimensions) : space(dimensions) {}
    BFloat16Space space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
};

std::variant<std::unique_ptr<Index>, ReducerError> create_index(std::size_t dimensions,
                                                                std::size_t capacity) {
    auto index = std::make_unique<Index>(dimensions);
    try {
        index->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(
            &index->space, 0, kLinks, kEfConstruction, kLevelSeed);
    } catch (const std::exception& e) {
        return ReducerError{std::string("failed to construct index: ") + e.what()};
    }
    const std::string reserve_failure = "failed to reserve space for vectors: ";
    // Node ids are 32-bit in hnswlib (and row indices in the candidate table).
    if (capacity > std::numeric_limits<hnswlib::tableint>::max()) {
        return ReducerError{reserve_failure + "capacity " + std::to_string(capacity) +
                            " exceeds the index limit of " +
                            std::to_string(std::numeric_limits<hnswlib::tableint>::max()) +
                            " vectors"};
    }
    try {
        // resizeIndex frees its pool of visited lists before allocating the new one; were that
        // allocation to fail, the index would keep (and later free again) the old pointer.
        delete index->graph->visited_list_pool_;
        index->graph->visited_list_pool_ = nullptr;
        index->graph->resizeIndex(capacity);
    } catch (const std::exception& e) {
        return ReducerError{reserve_failure + e.what()};
    }
    index->graph->setEf(kEfSearch);
    advise_huge_pages(index->graph->data_level0_memory_,
                      capacity * index->graph->size_data_per_element_);
    return index;
}

void to_stored_row(const float* row, std::size_t d, std::vector<std::uint16_t>& out) {
    out.resize(stored_row_halves(d));
    store_bfloat16_row(row, d, out.data());
}

// Every row once, in the order a breadth-first walk of the base layer meets them, then the
// rows missing from the index. Rows met one after the other are near each other, so searches
// for them in this order find much of the index they touch still in cache. A search's result
// does not depend on when it runs, so the order changes the speed only.
std::vector<std::size_t> search_order(const hnswlib::HierarchicalNSW<float>& graph, std::size_t n) {
    const std::size_t stored = graph.cur_element_count;
    std::vector<char> met(stored, 0);
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t start = 0; start < stored; ++start) {
        if (met[start]) continue;
        met[start] = 1;
        // `order` doubles as the queue of the walk: entries from `head` on are yet to expand.
        std::size_t head = order.size();
        order.push_back(start);
        for (; head < order.size(); ++head) {
            auto* list = graph.get_linklist0(static_cast<hnswlib::tableint>(order[head]));
            const auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
            for (std::size_t k = 0, count = graph.getListCount(list); k < count; ++k) {
                if (met[links[k]]) continue;
                met[links[k]] = 1;
                order.push_back(links[k]);
            }
        }
    }
    std::vector<char> queued(n, 0);
    for (std::size_t& entry : order) {
        entry = graph.getExternalLabel(static_cast<hnswlib::tableint>(entry));
        queued[entry] = 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!queued[i]) order.push_back(i);
    }
    return order;
}

}  // namespace

std::variant<std::monostate, ReducerError> hnsw_check_index_capacity(std::size_t dimensions,
                                                                std::size_t capacity) {
    auto created = create_index(dimensions, capacity);
    if (auto* error = std::get_if<ReducerError>(&created)) return std::move(*error);
    return std::monostate{};
}

std::variant<CandidateTable, ReducerError> hnsw_candidates(const Matrix& x,
                                                                  std::size_t per_point) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    auto created = create_index(d, n);
    if (auto* error = std::get_if<ReducerError>(&created)) return std::move(*error);
    hnswlib::HierarchicalNSW<float>& graph = *std::get<std::unique_ptr<Index>>(created)->graph;

    // A row that cannot be inserted is left out; no other row can find it then.
    PerWorker<std::vector<std::uint16_t>> rows;
    auto insert = [&](std::size_t i) {
        std::vector<std::uint16_t>& stored = rows.local();
        to_stored_row(x.data() + i * d, d, stored);
        try {
            graph.addPoint(stored.data(), i);
        } catch (const std::exception&) {
        }
    };
    // The first row alone: it becomes the entry point that every later insertion starts from.
    // Concurrent insertions make the graph depend on their timing (hnswlib also draws node
    // levels from one shared generator), so only a one-thread pool repeats a run exactly.
    insert(0);
    parallel_for(1, n, 64, insert);

    CandidateTable table;
    table.per_point = per_point;
    table.indices.assign(n * per_point, 0);
    table.distances.assign(n * per_point, 0.0f);
    PerWorker<std::vector<std::uint16_t>> queries;
    PerWorker<std::vector<std::pair<float, hnswlib::labeltype>>> results;
    const std::vector<std::size_t> order = search_order(graph, n);
    parallel_for(0, n, 64, [&](std::size_t position) {
        const std::size_t i = order[position];
        std::vector<std::uint16_t>& query = queries.local();
        std::vector<std::pair<float, hnswlib::labeltype>>& found = results.local();
        to_stored_row(x.data() + i * d, d, query);
        try {
            auto heap = graph.searchKnn(query.data(), per_point + 1);
            found.resize(heap.size());
            for (std::size_t r = found.size(); r-- > 0; heap.pop()) found[r] = heap.top();
        } catch (const std::exception&) {
            return;
        }
        std::size_t c = 0;
        for (const auto& [squared, label] : found) {
            if (label == i || c == per_point) continue;
            table.indices[i * per_point + c] = static_cast<std::uint32_t>(label);
            table.distances[i * per_point + c] = std::sqrt(squared);
            ++c;
        }
    });
    return table;
}

}  // namespace vk::reducer
