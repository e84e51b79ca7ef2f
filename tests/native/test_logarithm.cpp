// The vector logarithm against the C library's logf, bit for bit. The check over all 2^32 inputs
// takes minutes and lives in the benchmark (vk_bench_selection --check-logarithm); this one
// covers every exponent and table entry, and all special kinds of input, in a fraction of a
// second.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "logarithm.hpp"

namespace vk {
namespace {

std::uint32_t bits_of(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

float from_bits(std::uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Both signs, every exponent (zeros, subnormals, infinities and NaNs included), and for each a
// spread of mantissas that reaches every table entry, its edges and the bit patterns next to them.
std::vector<float> sweep() {
    std::vector<float> inputs;
    for (std::uint32_t sign : {0u, 1u}) {
        for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
            for (std::uint32_t high = 0; high < 64; ++high) {  // the top 6 mantissa bits
                for (std::uint32_t low : {0u, 1u, 2u, 0x2aaaau, 0x1ffffu, 0x3fffeu, 0x3ffffu}) {
                    inputs.push_back(from_bits(sign << 31 | exponent << 23 | high << 17 | low));
                }
            }
        }
    }
    // The odd count leaves a tail after the last whole vector.
    inputs.push_back(1.0f);
    return inputs;
}

void expect_bitwise_logf(const std::vector<float>& inputs, const std::vector<float>& logs,
                         const char* path) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (bits_of(logs[i]) != bits_of(std::log(inputs[i])) && differ++ < 5) {
            ADD_FAILURE() << path << ": log of " << inputs[i] << " (bits " << std::hex
                          << bits_of(inputs[i]) << ") is " << logs[i] << ", logf says "
                          << std::log(inputs[i]);
        }
    }
    EXPECT_EQ(differ, 0u) << path;
}

TEST(Logarithm, EqualsTheCLibraryBitForBit) {
    const std::vector<float> inputs = sweep();
    std::vector<float> logs = inputs;
    log_in_place(logs.data(), logs.size());
    expect_bitwise_logf(inputs, logs, "log_in_place");
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        // The vector forms themselves, also where the kernel level or the check at first use
        // leaves them unused.
        logs = inputs;
        vector_log_in_place(logs.data(), logs.size());
        expect_bitwise_logf(inputs, logs, "vector_log_in_place");
    }
    if (__builtin_cpu_supports("avx512f")) {
        logs = inputs;
        vector_log_in_place_avx512(logs.data(), logs.size());
        expect_bitwise_logf(inputs, logs, "vector_log_in_place_avx512");
    }
}

TEST(Logarithm, FlooredContributionIsThePlainFormula) {
    // scores[i] + logf(max(u, floor)) · strength, with NaN raised to the floor.
    std::vector<float> utilities = sweep();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    utilities.insert(utilities.end(), {nan, -nan, 1e-8f, std::nextafter(1e-8f, 1.0f)});
    for (const float strength : {1.0f, -2.5f, 0.0f}) {
        std::vector<float> scores(utilities.size());
        for (std::size_t i = 0; i < scores.size(); ++i)
            scores[i] = 0.25f * static_cast<float>(i % 7);
        std::vector<float> expected = scores;
        for (std::size_t i = 0; i < scores.size(); ++i) {
            const float u = utilities[i];
            expected[i] = expected[i] + std::log(u > 1e-8f ? u : 1e-8f) * strength;
        }
        add_floored_logs(scores.data(), utilities.data(), scores.size(), 1e-8f, strength);
        for (std::size_t i = 0; i < scores.size(); ++i) {
            ASSERT_EQ(bits_of(scores[i]), bits_of(expected[i]))
                << "utility " << utilities[i] << ", strength " << strength;
        }
    }
}

}  // namespace
}  // namespace vk
