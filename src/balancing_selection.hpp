// Balancing strategy: steers the class make-up of the selection towards a target distribution.
//
// Keeps the summed class probabilities of the registered samples and rates each candidate by the
// cross-entropy between the target and the class distribution the selection would have with the
// candidate added: the closer, the higher the utility.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "matrix.hpp"

namespace vk {

// The target's length differs from the number of classes.
struct DimensionMismatch {
    std::uint64_t classes;
    std::uint64_t target_length;
    // "DimensionMismatch(3, 4)"
    std::string printed() const;
};

class BalancingStrategy {
  public:
    static constexpr float kProbabilityFloor = 1e-10f;

    // class_distributions: one row of class probabilities per sample. Registers the given
    // samples in order. Nothing is checked or normalised beyond the target's length.
    static std::variant<BalancingStrategy, DimensionMismatch> create(
        Matrix class_distributions, std::span<const std::uint64_t> selected_samples,
        std::vector<float> target, float strength);

    float strength() const noexcept { return strength_; }
    std::size_t size() const noexcept { return class_distributions_.rows(); }
    const std::vector<float>& selected_class_mass() const noexcept { return mass_; }

    // u_i = −1 / min(L_i + 1e-10, −1e-10), where L_i = Σ_k t_k ln(Q_ik + 1e-10) (summed over
    // k in order) is the target-weighted log of the class distribution Q_i with sample i added.
    // The cap makes an exact match (L_i = 0) the best utility (1e10) instead of the worst; every
    // L_i below −2e-10 gets the plain −1 / (L_i + 1e-10).
    void utilities_into(std::vector<float>& out) const;
    std::vector<float> utilities() const;

    // The utilities block by block, for the engine (see BlockwiseStrategy). Rows with the same
    // bits are evaluated once per source when the strategy grouped them.
    //
    // Without grouping, a source may also offer upper bounds of the utilities that cost a few
    // multiply-adds per row instead of a logarithm per class, so that the engine evaluates only
    // the candidates that might be picked: bounded() says whether it does (every target entry
    // finite and ≥ 0 with a positive sum, every class mass finite and > 0; see linear_bound in
    // the definition for the bound and its proof).
    class UtilityBlocks {
      public:
        explicit UtilityBlocks(const BalancingStrategy& strategy);
        void fill(std::size_t begin, std::size_t end, float* out) const;

        bool bounded() const noexcept { return !bound_.h.empty(); }
        // out[i − begin] ≥ the utility that fill gives for sample i, for i in [begin, end); where
        // a row holds a value below 0, an infinity or NaN, the largest utility the formula can
        // give (about 1e10). Only when bounded().
        void fill_bounds(std::size_t begin, std::size_t end, float* out) const;
        // out[j] = the utility of sample indices[j], as fill gives it, for j < count.
        void fill_at(const std::size_t* indices, std::size_t count, float* out) const;

        // L_i ≤ c0 + Σ_k p_ik · h_k + beta · S_i², evaluated in single precision (see the
        // definition); h is empty when there is no bound.
        struct LinearBound {
            float c0 = 0.0f;
            float beta = 0.0f;
            std::vector<float> h;
        };

      private:
        const BalancingStrategy* strategy_;
        std::vector<float> group_utilities_;  // per distinct row, when grouped
        LinearBound bound_;
        mutable std::vector<float> gathered_;  // rows of fill_at, side by side
    };
    UtilityBlocks utility_blocks() const { return UtilityBlocks(*this); }
    // Whether rows with the same bits share one evaluation (few distinct rows, such as one-hot
    // labels), and how many distinct rows there are then.
    bool grouped() const noexcept { return !group_of_.empty(); }
    std::size_t distinct_rows() const noexcept { return distinct_rows_.rows(); }
    // Adds the sample's row to the class mass. Fails with index out of range for an unknown
    // sample.
    void add_selected_sample(std::uint64_t selected_sample);

  private:
    BalancingStrategy(Matrix class_distributions, std::vector<float> target, float strength);

    void group_identical_rows();

    Matrix class_distributions_;
    // When grouped: the distinct rows in order of first appearance, and each sample's number
    // among them; both empty otherwise.
    Matrix distinct_rows_;
    std::vector<std::uint32_t> group_of_;
    std::vector<float> target_;
    std::vector<float> mass_;
    float strength_;
};

}  // namespace vk
