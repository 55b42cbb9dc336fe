#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "search_kernels.h"
#include "simd_terms.h"

namespace {

uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

/// Restores the SIMD path a test changed.
struct PathGuard {
    SimdPath was = simd_path();
    ~PathGuard() { set_simd_path(was); }
};

}  // namespace

// The weights of a draw on every SIMD path, bit for bit those of portable_exp one by one: across
// the whole range of exponents, the weights below 2^-1022 (subnormal, left to the scalar code),
// the cut at -745.2, and changes that are not finite numbers, in lists of every length mod 4.
TEST(HeatWeights, SameBitsOnEveryPath) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> change;
    for (double x = 0.0; x > -760.0; x -= 0.37) {
        change.push_back(-x);
    }
    for (double x = -707.0; x > -746.0; x -= 0.0131) {
        change.push_back(-x);
    }
    change.insert(change.end(), {inf, std::nan(""), -0.0, 0.0, 1e300, 5e-324, 745.2, 745.19999});
    const PathGuard guard;
    for (size_t n = change.size() - 3; n <= change.size(); ++n) {
        std::vector<double> want(n);
        for (size_t j = 0; j < n; ++j) {
            want[j] = std::isfinite(change[j]) ? portable_exp(-(change[j] - 0.0) / 1.0) : 0.0;
        }
        for (const SimdPath path : supported_simd_paths()) {
            set_simd_path(path);
            std::vector<double> got(n, -1.0);
            heat_weights(change.data(), n, 0.0, 1.0, got.data());
            for (size_t j = 0; j < n; ++j) {
                ASSERT_EQ(bits_of(got[j]), bits_of(want[j]))
                    << simd_path_name(path) << ": change " << change[j] << " at " << j;
            }
        }
    }
}

// A lowest change and a temperature other than 0 and 1 enter as in the scalar formula.
TEST(HeatWeights, ShiftAndScale) {
    const std::vector<double> change = {-3e-7, -1e-7, 0.0, 2e-7, 5e-6, 1e-3, 7.5e-8};
    const double lowest = -3e-7, temperature = 1.3e-9;
    const PathGuard guard;
    for (const SimdPath path : supported_simd_paths()) {
        set_simd_path(path);
        std::vector<double> got(change.size());
        heat_weights(change.data(), change.size(), lowest, temperature, got.data());
        for (size_t j = 0; j < change.size(); ++j) {
            EXPECT_EQ(bits_of(got[j]), bits_of(portable_exp(-(change[j] - lowest) / temperature)))
                << simd_path_name(path) << " at " << j;
        }
    }
}
