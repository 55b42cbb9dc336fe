/*
 * Checks the conversion from flux amplitude to qubit frequency (amp2freq), its inverse (freq2amp)
 * and the lorentzian line shape against closed forms. The last argument of both conversions
 * selects the phase, a * PI * flux_scale, in place of the amplitude a. The inverse goes through
 * beta, which is 1 at freq_max and 0 at the bottom of the spectrum, and throws when beta leaves
 * that range. Where a mode is given, it shifts the bare frequency upwards, and the tests follow
 * that shift in both directions.
 */
#include "spectrum.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "thrown_message.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double HALF_PI = 1.5707963267948966;
constexpr double INV_PI = 0.3183098861837907;

// Leaving out the last two arguments gives a spectrum without a mode. Leaving out only the
// coupling gives the incomplete pair that makes the conversions throw.
AcSpectrumParam spectrum(double freq_max, double freq_shift, double flux_scale, double asymmetry,
                         std::optional<double> mode_freq = std::nullopt,
                         std::optional<double> mode_coupling = std::nullopt) {
    AcSpectrumParam p;
    p.freq_max = freq_max;
    p.freq_shift = freq_shift;
    p.flux_scale = flux_scale;
    p.asymmetry = asymmetry;
    p.mode_freq = mode_freq;
    p.mode_coupling = mode_coupling;
    return p;
}

// Positive, negative and zero asymmetry. The order matters: later tests pick entries by index and
// need the first two to be asymmetric.
const AcSpectrumParam SPECTRA[] = {
    spectrum(5000, 200, 0.5, 0.3),
    spectrum(4800, 0, 0.8, -0.45),
    spectrum(5200, 350, 1.25, 0),
};

// Yields "<no exception>" when the frequency is accepted, so a missing throw shows up as a text
// mismatch.
std::string freq2amp_error(double freq, const AcSpectrumParam& p) {
    return thrown_message<std::runtime_error>([&] { freq2amp(freq, p, false); });
}

}  // namespace

TEST(spectrum, top_of_spectrum) {
    for (const AcSpectrumParam& p : SPECTRA) {
        SCOPED_TRACE(p.freq_max);
        EXPECT_DOUBLE_EQ(amp2freq(0, p, false), p.freq_max);
        // Exact equality is possible because the ratio is a number divided by itself, which makes
        // beta exactly 1 and the phase 0.
        EXPECT_EQ(freq2amp(p.freq_max, p, false), 0.0);
        EXPECT_EQ(freq2amp(p.freq_max, p, true), 0.0);
    }
}

TEST(spectrum, round_trip_and_evenness) {
    for (const AcSpectrumParam& p : SPECTRA) {
        // The amplitude at which the phase reaches pi/2. With flux_scale 0.5 it is 1, and the loop
        // goes up to 0.99.
        const double top = 1 / (2 * p.flux_scale);
        // The step stops short of the top: at phase pi/2 itself beta is 0 up to rounding and
        // may come out a few 1e-17 below 0.
        for (int k = 0; k < 100; ++k) {
            const double a = top * k / 100;
            SCOPED_TRACE(testing::Message() << "freq_max " << p.freq_max << ", a = " << a);
            EXPECT_NEAR(freq2amp(amp2freq(a, p, false), p, false), a, 1e-12);
            // The sign of the amplitude is lost in the frequency, so the inverse gives back the
            // non-negative one.
            EXPECT_NEAR(freq2amp(amp2freq(-a, p, false), p, false), a, 1e-12);
            EXPECT_DOUBLE_EQ(amp2freq(-a, p, false), amp2freq(a, p, false));
            EXPECT_NEAR(freq2amp(amp2freq(a, p, false), p, true), a * PI * p.flux_scale, 1e-12);
        }
    }
}

TEST(spectrum, beta_out_of_range_message) {
    struct Case {
        AcSpectrumParam p;
        double freq;
        std::string message;
    };
    // With freq_shift 0.5 and asymmetry 0.5: beta = (ratio^4 - 0.25) / 0.75.
    const Case cases[] = {
        // ratio 5/4: (625/256 - 64/256) / (3/4) = 187/64; above the top despite the wording.
        {spectrum(3.5, 0.5, 1, 0.5), 4.5, "beta < 0 (in freq2amp). beta = 2.921875"},
        // ratio 1/2: (1/16 - 1/4) / (3/4) = -1/4, below the bottom.
        {spectrum(3.5, 0.5, 1, 0.5), 1.5, "beta < 0 (in freq2amp). beta = -0.25"},
        // ratio 2 without asymmetry: beta = 16.
        {spectrum(1, 0, 1, 0), 2, "beta < 0 (in freq2amp). beta = 16"},
    };
    // The sums and ratios in these cases are exact in binary, so the betas print as short
    // decimals. In the first, the ratio is (4.5 + 0.5) / (3.5 + 0.5) = 5/4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(freq2amp_error(c.freq, c.p), c.message);
    }
    // Inexact betas print in the shortest form that reads back to the same double.
    const AcSpectrumParam& p = SPECTRA[0];
    const double d2 = p.asymmetry * p.asymmetry;
    // Two frequencies above the top and one below the bottom: at 1000 the ratio is 1200/5200, its
    // fourth power about 0.0028, and beta about -0.096.
    for (double freq : {5000.5, 5100.0, 1000.0}) {
        const double ratio = (freq + p.freq_shift) / (p.freq_max + p.freq_shift);
        // Printed digits are compared, so this expression has to round just as freq2amp does;
        // regrouping the products could change the last digit.
        const double beta = (ratio * ratio * ratio * ratio - d2) / (1 - d2);
        EXPECT_EQ(freq2amp_error(freq, p), fmt::format("beta < 0 (in freq2amp). beta = {}", beta));
    }
}

TEST(spectrum, dressing_mode_upper_branch) {
    const AcSpectrumParam bare = SPECTRA[0];
    // Mode 3 above freq_max with coupling 2: (sqrt(4 * 4 + 3^2) + 10003) / 2 = 5004.
    const AcSpectrumParam dressed = spectrum(5000, 200, 0.5, 0.3, 5003.0, 2.0);
    EXPECT_EQ(amp2freq(0, dressed, false), 5004.0);
    // The first-order inverse removes the dressing exactly here: 5004 - 4 / 1 = freq_max.
    EXPECT_EQ(freq2amp(5004, dressed, false), 0.0);
    for (double a : {0.1, 0.3, 0.7}) {
        SCOPED_TRACE(a);
        // The bare frequency at the same amplitude, which is then combined with the mode to give
        // the upper of the two coupled levels.
        const double f = amp2freq(a, bare, false);
        const double w = 5003.0;
        const double g = 2.0;
        const double upper = (std::sqrt(4 * g * g + (w - f) * (w - f)) + (w + f)) * 0.5;
        EXPECT_DOUBLE_EQ(amp2freq(a, dressed, false), upper);
        // With a non-zero coupling the root exceeds |w - f|, so the upper level lies above both
        // the mode and the bare frequency.
        EXPECT_GT(upper, std::max(w, f));
    }
}

TEST(spectrum, mode_without_coupling_throws_bad_optional_access) {
    const AcSpectrumParam p = spectrum(5000, 200, 0.5, 0.3, 6000.0);
    // The text of what() is left to the standard library, so it is compared with that of a fresh
    // exception rather than a literal.
    EXPECT_EQ(thrown_message<std::bad_optional_access>([&] { amp2freq(0.1, p, false); }),
              std::bad_optional_access().what());
    EXPECT_EQ(thrown_message<std::bad_optional_access>([&] { freq2amp(4900, p, false); }),
              std::bad_optional_access().what());
}

TEST(spectrum, bottom_at_half_pi_phase) {
    // Only asymmetric spectra: with asymmetry 0 the bottom is sqrt(|cos(HALF_PI)|), about 8e-9
    // of the span, rather than 0.
    for (const AcSpectrumParam& p : {SPECTRA[0], SPECTRA[1]}) {
        SCOPED_TRACE(p.freq_max);
        // At phase pi/2 only the asymmetry term remains, and its fourth root is sqrt(|asymmetry|).
        // For the first spectrum this gives 5200 * sqrt(0.3) - 200, about 2648.2. The absolute
        // value is needed for the negative asymmetry of the second.
        const double bottom =
            (p.freq_max + p.freq_shift) * std::sqrt(std::fabs(p.asymmetry)) - p.freq_shift;
        EXPECT_NEAR(amp2freq(HALF_PI, p, true), bottom, 1e-9 * p.freq_max);
    }
}

TEST(spectrum, lorentzian) {
    // One width away from the centre the curve is at half its peak, so width is the half width at
    // half maximum.
    EXPECT_EQ(lorentzian(1, 0, 1, 1), 0.5 * INV_PI);
    for (double width : {0.5, 1.0, 3.0}) {
        SCOPED_TRACE(width);
        EXPECT_DOUBLE_EQ(lorentzian(3, 3, 1, width), INV_PI / width);
        for (double dx : {0.25, 1.5, 7.0}) {
            // These offsets are exact in binary, so both points lie equally far from the centre
            // and the values can be compared exactly.
            EXPECT_EQ(lorentzian(3 + dx, 3, 1, width), lorentzian(3 - dx, 3, 1, width));
            EXPECT_EQ(lorentzian(3 + dx, 3, 2, width), 2 * lorentzian(3 + dx, 3, 1, width));
            // Doubling a value is exact, but a factor of -0.3 rounds, hence the tolerance of a few
            // units in the last place here.
            EXPECT_DOUBLE_EQ(lorentzian(3 + dx, 3, -0.3, width),
                             -0.3 * lorentzian(3 + dx, 3, 1, width));
        }
    }
}
