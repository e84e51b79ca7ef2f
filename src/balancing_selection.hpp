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

    // u_i = −1 / min(L_i + 1e-10, −1e-10), where L_i is the target-weighted log of the class
    // distribution with sample i added. The cap makes an exact match (L_i = 0) the best utility
    // (1e10) instead of the worst; every L_i below −2e-10 gets the plain −1 / (L_i + 1e-10).
    void utilities_into(std::vector<float>& out) const;
    std::vector<float> utilities() const;
    // Adds the sample's row to the class mass. Fails with index out of range for an unknown
    // sample.
    void add_selected_sample(std::uint64_t selected_sample);

  private:
    BalancingStrategy(Matrix class_distributions, std::vector<float> target, float strength);

    Matrix class_distributions_;
    std::vector<float> target_;
    std::vector<float> mass_;
    float strength_;
};

}  // namespace vk
