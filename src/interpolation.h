#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "error_reporting.h"

/// The least integer not below v, for v within a few million of 0 (a guess of an axis cell).
inline int64_t ceil_to_int64(double v) {
    const auto t = static_cast<int64_t>(v);
    return static_cast<double>(t) < v ? t + 1 : t;
}

/// Piecewise-linear interpolation over (x, y) samples, sorted ascending by x once built.
struct LinearInterpolator {
    std::vector<std::pair<double, double>> samples;

    LinearInterpolator() = default;
    /// Throws std::invalid_argument when the sizes differ or fewer than 2 points are given.
    LinearInterpolator(const std::vector<double>& x, const std::vector<double>& y);

    /// Value at u for x_first < u <= x_last; throws std::out_of_range
    /// "Interpolation point is out of range" otherwise (NaN included).
    double operator()(double u) const;
    /// The same evaluation without the exception: false where operator() would throw.
    bool try_eval(double u, double& value) const;
    /// Prepares the search of `samples` as the constructor leaves them (sorted), for samples
    /// written directly; samples that are not sorted are searched by bisection alone.
    void index_samples();

  private:
    // Where the search starts: the samples as if evenly spaced (set by the constructor for
    // finite, increasing abscissae; the search still ends where a bisection would).
    bool evenly_searchable_ = false;
    double origin_ = 0.0;
    double cells_per_unit_ = 0.0;
};

/// One cubic piece: a + b*t + c*t^2 + d*t^3 with t = u - x.
struct SplineSegment {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;
    double x = 0.0;
};

/// Natural cubic spline, one segment per interval, sorted by knot.
struct CubicSpline {
    std::vector<SplineSegment> segments;

    CubicSpline() = default;
    /// Throws std::invalid_argument when the sizes differ or fewer than 3 points are given.
    CubicSpline(const std::vector<double>& x, const std::vector<double>& y);

    /// Value at u, extrapolating the end cubics outside the knots; NaN is answered by the first
    /// segment. Throws the framed runtime error "Bad interpolation object (input is empty)."
    /// for an empty spline.
    double operator()(double u) const;
};

/// Bilinear interpolation on the grid z[i][j] over axes x (first) and y (second).
struct BilinearInterpolator {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<std::vector<double>> z;

    BilinearInterpolator() = default;
    /// Throws std::runtime_error when an input is empty or z does not have len(x) rows of
    /// len(y) values each.
    BilinearInterpolator(const std::vector<double>& x_axis, const std::vector<double>& y_axis,
                         const std::vector<std::vector<double>>& grid);

    /// Index i of the cell with axis[i] < value <= axis[i + 1]; throws std::runtime_error
    /// "Interpolation value out of range." or "Interval not found.".
    int32_t find_interval(const std::vector<double>& axis, double value) const;
    /// find_interval on the y axis, starting from the cell an evenly spaced axis would give.
    int32_t find_interval_y(double value) const;
    double operator()(double u, double v) const;

    /// z row after row (len(x) * len(y) values), for lookups that gather from many rows at once.
    const std::vector<double>& z_flat() const { return z_flat_; }
    /// Whether find_interval_y starts from an evenly spaced guess: a finite, sorted y axis of at
    /// least two distinct values. The guess of k = j + 1 is
    /// ceil((v - y_origin) * y_cells_per_unit).
    bool y_guessed() const { return y_sorted_; }
    double y_origin() const { return y_origin_; }
    double y_cells_per_unit() const { return y_cells_per_unit_; }

  private:
    // Where find_interval_y starts looking: the y axis as if evenly spaced. Only a sorted axis
    // is searched that way (the search then ends in the same cell as a bisection).
    bool y_sorted_ = false;
    double y_origin_ = 0.0;
    double y_cells_per_unit_ = 0.0;
    std::vector<double> z_flat_;
};

// Inline: the crosstalk terms call it for every pair.
inline int32_t BilinearInterpolator::find_interval_y(double value) const {
    if (!y_sorted_) {
        return find_interval(y, value);
    }
    if (value < y.front() || value > y.back()) {
        throw_runtime_error_cold("Interpolation value out of range.");
    }
    if (!(value > y.front())) {
        // The first axis entry itself, or NaN.
        throw_runtime_error_cold("Interval not found.");
    }
    // Now y[0] < value <= y[n-1]: the first k with y[k] >= value lies in [1, n-1]. Start at the
    // cell of an evenly spaced axis and step to it; both loops stop inside the axis.
    const auto last = static_cast<int64_t>(y.size()) - 1;
    auto k = ceil_to_int64((value - y_origin_) * y_cells_per_unit_);
    k = std::min(std::max(k, int64_t{1}), last);
    while (y[static_cast<size_t>(k - 1)] >= value) {
        --k;
    }
    while (y[static_cast<size_t>(k)] < value) {
        ++k;
    }
    return static_cast<int32_t>(k - 1);
}
