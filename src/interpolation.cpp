/*
 * Evaluates tabulated data between its points: straight lines and natural cubic splines in one
 * variable, and a bilinear blend on a grid in two. Constructors check sizes and prepare search
 * data or coefficients; const evaluations then find the interval holding the argument and work
 * from its ends. The linear and bilinear searches use intervals open on the left and closed on the
 * right, so the very first abscissa is refused, while the spline extends its end pieces instead.
 */
#include "interpolation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "error_reporting.h"

LinearInterpolator::LinearInterpolator(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) {
        throw std::invalid_argument("x and y must be the same size");
    }
    if (x.size() < 2) {
        throw std::invalid_argument("Size of x and y must be at least 2");
    }
    samples.reserve(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        samples.emplace_back(x[i], y[i]);
    }
    // The searches in try_eval need ascending abscissae. Pairs are sorted as a whole, so each y
    // stays with its x; the order among samples of equal x is unspecified.
    std::sort(samples.begin(), samples.end(),
              [](const auto& l, const auto& r) { return l.first < r.first; });
    index_samples();
}

// Call this again after changing samples directly, because the flag, origin and scale describe the
// samples as they were at the last call.
void LinearInterpolator::index_samples() {
    const auto finite = [](const auto& s) { return std::isfinite(s.first); };
    const auto before = [](const auto& l, const auto& r) { return l.first < r.first; };
    // The size test comes first because front() and back() need a sample, and the strict
    // inequality keeps the division below from having a zero width. Equal neighbours still count
    // as sorted.
    evenly_searchable_ = samples.size() >= 2 && samples.back().first > samples.front().first &&
                         std::all_of(samples.begin(), samples.end(), finite) &&
                         std::is_sorted(samples.begin(), samples.end(), before);
    if (evenly_searchable_) {
        const double first = samples.front().first, last = samples.back().first;
        origin_ = first;
        // Cells per unit of x, if the samples were evenly spaced: abscissae 0, 1, 4 give 2 / 4 =
        // 0.5.
        cells_per_unit_ = static_cast<double>(samples.size() - 1) / (last - first);
    }
}

bool LinearInterpolator::try_eval(double u, double& value) const {
    // The sample a lower bound finds: the first whose abscissa is not below u. A NaN u
    // compares false everywhere and stops at the first sample, which is rejected.
    size_t k;
    if (evenly_searchable_) {
        // Written as a negated comparison so that NaN is refused along with values at or below the
        // first sample.
        if (!(u > samples.front().first) || u > samples.back().first) {
            return false;
        }
        // Now x[0] < u <= x[n-1], so k lies in [1, n-1]: step there from the cell of evenly
        // spaced samples (rounded up, so that a sample itself is its own k), or bisect when
        // that cell is far off.
        const auto last = static_cast<int64_t>(samples.size()) - 1;
        auto guess = ceil_to_int64((u - origin_) * cells_per_unit_);
        // Rounding can push the guess past either end; the clamp keeps both k - 1 and k valid
        // indices.
        guess = std::min(std::max(guess, int64_t{1}), last);
        k = static_cast<size_t>(guess);
        // At most four steps each way correct a near miss. With abscissae 0, 1, 4 and u = 2 the
        // guess is ceil(2 * 0.5) = 1, and one step up gives k = 2. Neither loop can leave the
        // array, since the first sample is below u and the last is not.
        for (int step = 0; step < 4 && samples[k - 1].first >= u; ++step) {
            --k;
        }
        for (int step = 0; step < 4 && samples[k].first < u; ++step) {
            ++k;
        }
        // The same two conditions the loops test: if either still holds, four steps were not
        // enough and bisection finds k instead.
        if (samples[k - 1].first >= u || samples[k].first < u) {
            k = static_cast<size_t>(
                std::lower_bound(samples.begin(), samples.end(), u,
                                 [](const auto& s, double v) { return s.first < v; }) -
                samples.begin());
        }
    } else {
        auto it = std::lower_bound(samples.begin(), samples.end(), u,
                                   [](const auto& s, double v) { return s.first < v; });
        // A result at the beginning means u is at or below the first sample or is NaN; one at the
        // end means u is above the last.
        if (it == samples.begin() || it == samples.end()) {
            return false;
        }
        k = static_cast<size_t>(it - samples.begin());
    }
    const auto& lo = samples[k - 1];
    const auto& hi = samples[k];
    // Here lo.first < u <= hi.first, so the width is not zero even when abscissae repeat. For u =
    // 2 between 1 and 4, t is 1/3, and ordinates 10 and 40 give 20.
    const double t = (u - lo.first) / (hi.first - lo.first);
    value = (1 - t) * lo.second + t * hi.second;
    return true;
}

double LinearInterpolator::operator()(double u) const {
    double value;
    // try_eval writes value only when it returns true, so the uninitialised variable is not read
    // on the failing path.
    if (!try_eval(u, value)) {
        throw std::out_of_range("Interpolation point is out of range");
    }
    return value;
}

CubicSpline::CubicSpline(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) {
        throw std::invalid_argument("x and y must be the same size");
    }
    if (x.size() < 3) {
        throw std::invalid_argument(
            "Size of x and y must be at least 3 for cubic spline interpolation");
    }
    // n counts intervals, one fewer than the points; arrays of n + 1 entries hold one value per
    // knot.
    const size_t n = x.size() - 1;
    const std::vector<double>& a = y;
    std::vector<double> h(n), alpha(n, 0.0), l(n + 1), mu(n + 1), z(n + 1), b(n), c(n + 1), d(n);
    for (size_t i = 0; i < n; ++i) {
        h[i] = x[i + 1] - x[i];
    }
    for (size_t i = 1; i < n; ++i) {
        // Right-hand side for the inner knots: three times the change in slope there. For points
        // (0,0), (1,1), (2,0) alpha[1] is 3 * (-1) - 3 * 1 = -6.
        alpha[i] = (3 / h[i]) * (a[i + 1] - a[i]) - (3 / h[i - 1]) * (a[i] - a[i - 1]);
    }
    l[0] = 1;
    mu[0] = 0;
    z[0] = 0;
    // Forward sweep of the tridiagonal system for c; each row uses mu and z of the row before. In
    // the same example l[1] = 4, mu[1] = 0.25 and z[1] = -1.5.
    for (size_t i = 1; i < n; ++i) {
        l[i] = 2 * (x[i + 1] - x[i - 1]) - h[i - 1] * mu[i - 1];
        mu[i] = h[i] / l[i];
        z[i] = (alpha[i] - h[i - 1] * z[i - 1]) / l[i];
    }
    l[n] = 1;
    z[n] = 0;
    c[n] = 0;
    // Back substitution runs downward because c[j] needs c[j + 1]. The end values make c[0] and
    // c[n] zero, which is the natural condition of no curvature at the ends. The example ends with
    // c[1] = -1.5, b[0] = 1.5 and d[0] = -0.5, so the first piece reaches 1 at t = 1.
    for (size_t j = n; j-- > 0;) {
        c[j] = z[j] - mu[j] * c[j + 1];
        b[j] = (a[j + 1] - a[j]) / h[j] - ((2 * c[j] + c[j + 1]) * h[j]) / 3;
        d[j] = (c[j + 1] - c[j]) / (3 * h[j]);
    }
    segments.reserve(n);
    for (size_t j = 0; j < n; ++j) {
        segments.push_back(SplineSegment{a[j], b[j], c[j], d[j], x[j]});
    }
    // Evaluation bisects the segments by x, so they must be ascending.
    std::sort(segments.begin(), segments.end(),
              [](const SplineSegment& l1, const SplineSegment& r1) { return l1.x < r1.x; });
}

double CubicSpline::operator()(double u) const {
    if (segments.empty()) {
        throw_runtime_error("Bad interpolation object (input is empty).", 106, "src/interpolation",
                            "CubicSpline::operator ()");
    }
    const SplineSegment* s;
    if (!(u > segments.front().x)) {
        // u at or left of the first knot, and NaN, which compares false with every knot.
        s = &segments.front();
    } else if (u >= segments.back().x) {
        s = &segments.back();
    } else {
        // The two tests above leave u strictly between the first and last segment starts, so the
        // iterator is neither begin nor end and it - 1 exists. An inner knot is answered by the
        // segment on its left.
        auto it = std::lower_bound(segments.begin(), segments.end(), u,
                                   [](const SplineSegment& seg, double v) { return seg.x < v; });
        s = &*(it - 1);
    }
    const double t = u - s->x;
    return ((s->d * t + s->c) * t + s->b) * t + s->a;
}

BilinearInterpolator::BilinearInterpolator(const std::vector<double>& x_axis,
                                           const std::vector<double>& y_axis,
                                           const std::vector<std::vector<double>>& grid)
    : x(x_axis), y(y_axis), z(grid) {
    // z[0] is read only once z is known to hold a row.
    if (x.empty() || y.empty() || z.empty() || z[0].empty()) {
        throw std::runtime_error("Input vectors must not be empty.");
    }
    if (z.size() != x.size()) {
        throw std::runtime_error("Dimensions of z must match lengths of x and y.");
    }
    // Every row is checked, not only the first, so that evaluation never reads past a row.
    for (const auto& row : z) {
        if (row.size() != y.size()) {
            throw std::runtime_error("Dimensions of z must match lengths of x and y.");
        }
    }
    // These conditions let find_interval_y step from a guess; if one fails, it falls back to
    // find_interval.
    y_sorted_ = y.size() >= 2 && std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); }) &&
                std::is_sorted(y.begin(), y.end()) && y.back() > y.front();
    if (y_sorted_) {
        y_origin_ = y.front();
        y_cells_per_unit_ = static_cast<double>(y.size() - 1) / (y.back() - y.front());
    }
    // Entry z[i][j] lands at i * len(y) + j, so with three y values z[2][1] is at 7. This is a
    // separate copy that does not follow later changes to z.
    z_flat_.reserve(x.size() * y.size());
    for (const auto& row : z) {
        z_flat_.insert(z_flat_.end(), row.begin(), row.end());
    }
}

int32_t BilinearInterpolator::find_interval(const std::vector<double>& axis, double value) const {
    // An empty axis (an interpolator that was never built) answers like a value off the axis.
    if (axis.empty() || value < axis.front() || value > axis.back()) {
        throw std::runtime_error("Interpolation value out of range.");
    }
    auto it = std::lower_bound(axis.begin(), axis.end(), value);
    // The first axis entry and NaN both end here: NaN passes the range test because its
    // comparisons are false. On the axis 0, 1, 4 the value 1 gives index 0 and the value 2 gives
    // index 1.
    if (it == axis.begin() || it == axis.end()) {
        throw std::runtime_error("Interval not found.");
    }
    return static_cast<int32_t>(it - axis.begin()) - 1;
}

double BilinearInterpolator::operator()(double u, double v) const {
    const int32_t i = find_interval(x, u);
    const int32_t j = find_interval(y, v);
    // The weights in each direction add up to 1, apart from rounding: a quarter of the way across
    // the cell, wx1 is 0.25 and wx0 is 0.75.
    const double wx1 = (u - x[i]) / (x[i + 1] - x[i]);
    const double wx0 = (x[i + 1] - u) / (x[i + 1] - x[i]);
    const double wy1 = (v - y[j]) / (y[j + 1] - y[j]);
    const double wy0 = (y[j + 1] - v) / (y[j + 1] - y[j]);
    // Blends along x on both y edges, then along y. With wx1 = 0.25, wy1 = 0.5, lower corners 0
    // and 4 and upper corners 8 and 12, the edges give 1 and 9 and the result is 5.
    return wy1 * (wx1 * z[i + 1][j + 1] + wx0 * z[i][j + 1]) + (wx1 * z[i + 1][j] + wx0 * z[i][j]) * wy0;
}
