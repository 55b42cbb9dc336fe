/*
 * Converts between flux and frequency for one spectrum: freq2amp undoes amp2freq step by step,
 * first the mode dressing, then the flux curve, so a change to either formula must be mirrored in
 * the other.
 */
#include "spectrum.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace {
constexpr double PI = 3.141592653589793;
}  // namespace

double amp2freq(double value, const AcSpectrumParam& param, bool as_phase) {
    const double phi = as_phase ? value : value * (param.flux_scale * PI);
    const double t = std::tan(phi);
    const double d2 = param.asymmetry * param.asymmetry;
    const double s = t * d2 * t + 1;
    // Equals (cos^2 + d2 * sin^2)^(1/4), so r is 1 at phase 0.
    const double r = std::sqrt(std::sqrt(s) * std::fabs(std::cos(phi)));
    double f = r * (param.freq_max + param.freq_shift) - param.freq_shift;
    if (param.mode_freq.has_value()) {
        const double g = param.mode_coupling.value();
        const double w = *param.mode_freq;
        f = (std::sqrt(4 * g * g + (w - f) * (w - f)) + (w + f)) * 0.5;
    }
    return f;
}

double freq2amp(double freq, const AcSpectrumParam& param, bool as_phase) {
    double f = freq;
    if (param.mode_freq.has_value()) {
        const double g = param.mode_coupling.value();
        // Inverts the upper-level formula, whose result F satisfies (F - f) * (F - w) = g^2.
        f = freq - g * g / (freq - *param.mode_freq);
    }
    const double ratio = (f + param.freq_shift) / (param.freq_max + param.freq_shift);
    const double d2 = param.asymmetry * param.asymmetry;
    // Solves ratio^4 = cos^2 + d2 * sin^2 for cos^2: asymmetry 0.5 and ratio 0.8 give 0.1596 /
    // 0.75 = 0.2128.
    const double beta = (ratio * ratio * ratio * ratio - d2) / (1 - d2);
    if (beta < 0 || beta > 1) {
        throw std::runtime_error(fmt::format("beta < 0 (in freq2amp). beta = {}", beta));
    }
    const double phi = std::fabs(std::acos(std::sqrt(beta)));
    return as_phase ? phi : phi / (param.flux_scale * PI);
}
