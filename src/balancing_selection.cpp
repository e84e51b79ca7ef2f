#include "balancing_selection.hpp"

#include <cmath>
#include <utility>

#include "blas.hpp"
#include "failure.hpp"

namespace vk {

std::string DimensionMismatch::printed() const {
    return "DimensionMismatch(" + std::to_string(classes) + ", " + std::to_string(target_length) +
           ")";
}

std::variant<BalancingStrategy, DimensionMismatch> BalancingStrategy::create(
    Matrix class_distributions, std::span<const std::uint64_t> selected_samples,
    std::vector<float> target, float strength) {
    if (target.size() != class_distributions.cols()) {
        return DimensionMismatch{class_distributions.cols(), target.size()};
    }
    BalancingStrategy strategy(std::move(class_distributions), std::move(target), strength);
    for (const std::uint64_t sample : selected_samples) strategy.add_selected_sample(sample);
    return strategy;
}

BalancingStrategy::BalancingStrategy(Matrix class_distributions, std::vector<float> target,
                                     float strength)
    : class_distributions_(std::move(class_distributions)),
      target_(std::move(target)),
      mass_(target_.size(), 0.0f),
      strength_(strength) {}

void BalancingStrategy::utilities_into(std::vector<float>& out) const {
    const std::size_t n = class_distributions_.rows();
    const std::size_t classes = class_distributions_.cols();
    // log_q row i: ln(Q_ik + floor), Q_i the class distribution with sample i added.
    Matrix log_q(n, classes);
    for (std::size_t i = 0; i < n; ++i) {
        const auto p = class_distributions_.row(i);
        auto g = log_q.row(i);
        float total = 0.0f;
        for (std::size_t k = 0; k < classes; ++k) {
            g[k] = p[k] + mass_[k];
            total += g[k];
        }
        const float denominator = total + kProbabilityFloor;
        for (std::size_t k = 0; k < classes; ++k) {
            g[k] = std::log(g[k] / denominator + kProbabilityFloor);
        }
    }
    out.resize(n);
    matrix_vector_product(log_q.data(), n, classes, target_.data(), out.data());
    for (std::size_t i = 0; i < n; ++i) {
        float shifted = out[i] + kProbabilityFloor;
        if (shifted > -kProbabilityFloor) shifted = -kProbabilityFloor;  // NaN stays NaN
        out[i] = -1.0f / shifted;
    }
}

std::vector<float> BalancingStrategy::utilities() const {
    std::vector<float> out;
    utilities_into(out);
    return out;
}

void BalancingStrategy::add_selected_sample(std::uint64_t selected_sample) {
    if (selected_sample >= size()) fail_index_out_of_range(size(), selected_sample);
    const auto p = class_distributions_.row(selected_sample);
    for (std::size_t k = 0; k < mass_.size(); ++k) mass_[k] += p[k];
}

}  // namespace vk
