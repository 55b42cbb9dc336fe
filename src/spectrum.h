#pragma once

#include <optional>

/// A qubit's frequency-versus-flux spectrum, as read from the "ac_spectrum" list.
struct AcSpectrumParam {
    double freq_max = 0.0;    ///< frequency at phase 0
    double freq_shift = 0.0;  ///< shift E of (freq_max + E) * R(phi) - E
    double flux_scale = 0.0;  ///< M: phase = pi * M * amplitude
    double param3 = 0.0;      ///< stored, read by no computation
    double asymmetry = 0.0;   ///< junction asymmetry d
    std::optional<double> mode_freq;      ///< frequency of a mode dressing the qubit
    std::optional<double> mode_coupling;  ///< coupling to that mode
    double freq_upper = 0.0;  ///< top of the tunable range
    double freq_lower = 0.0;  ///< bottom of the tunable range (spectrum at phase pi/2)
};

/// Frequency at a flux amplitude (or at a phase when as_phase), upper dressed level when the
/// spectrum has a dressing mode. Throws std::bad_optional_access for a mode without coupling.
double amp2freq(double value, const AcSpectrumParam& param, bool as_phase);

/// Flux amplitude (or phase in radians when as_phase) in [0, pi/2] of phase at a frequency.
/// Throws std::runtime_error "beta < 0 (in freq2amp). beta = <beta>" when cos^2 of the phase
/// falls outside [0, 1].
double freq2amp(double freq, const AcSpectrumParam& param, bool as_phase);

/// Lorentzian line (width / ((x - center)^2 + width^2)) / pi, times amplitude.
inline double lorentzian(double x, double center, double amplitude, double width) {
    const double dx = x - center;
    return (width / (dx * dx + width * width)) * 0.3183098861837907 * amplitude;
}
