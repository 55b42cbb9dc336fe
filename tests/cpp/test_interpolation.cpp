/*
 * Tests the linear, cubic spline and bilinear interpolators on sizes, ends and values worked out
 * by hand. They treat their ends differently: the linear one refuses its smallest x and everything
 * outside, the spline continues its end cubics, and the bilinear one has separate messages for a
 * value outside an axis and for one in no interval. The last test uses the bisection of
 * find_interval as the reference for find_interval_y.
 */
#include "interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "thrown_message.h"

namespace {

constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Lengths to construct with and the message expected for them.
struct SizeCase {
    size_t nx;
    size_t ny;
    std::string message;
};

// Every sample is 1.0, which makes no usable axis, so the message shows that the sizes are checked
// before the values matter.
std::string linear_size_error(const SizeCase& c) {
    return thrown_message<std::invalid_argument>([&] {
        LinearInterpolator(std::vector<double>(c.nx, 1.0), std::vector<double>(c.ny, 1.0));
    });
}

std::string spline_size_error(const SizeCase& c) {
    return thrown_message<std::invalid_argument>(
        [&] { CubicSpline(std::vector<double>(c.nx, 1.0), std::vector<double>(c.ny, 1.0)); });
}

// Samples of y = 10 x at x = 1, 2, 4.
const LinearInterpolator LINEAR({1, 2, 4}, {10, 20, 40});

// Natural spline through (0, 0), (1, 1), (2, 0); its coefficients solved by hand:
// segment 0 is 1.5 t - 0.5 t^3, segment 1 is 1 - 1.5 t^2 + 0.5 t^3.
const CubicSpline PEAK({0, 1, 2}, {0, 1, 0});

}  // namespace

// The pair 0 and 1 breaks both rules and must report the mismatch, so the lengths are compared
// before the minimum is checked. Only equal lengths, such as 1 and 1, reach the second message.
TEST(interpolation, linear_size_errors_in_order) {
    const std::string same = "x and y must be the same size";
    const std::string two = "Size of x and y must be at least 2";
    const SizeCase cases[] = {{1, 2, same}, {3, 2, same}, {0, 1, same}, {1, 1, two}, {0, 0, two}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nx << " x, " << c.ny << " y");
        EXPECT_EQ(linear_size_error(c), c.message);
    }
}

TEST(interpolation, linear_domain) {
    struct Case {
        double u;
        double expected;  // NaN: out of range
    };
    // x_first < u <= x_last: the smallest x is rejected, the largest accepted.
    const Case cases[] = {{1, QNAN},    {0.5, QNAN}, {4.0000001, QNAN}, {QNAN, QNAN},
                          {-INF, QNAN}, {INF, QNAN}, {4, 40},           {2, 20},
                          {1.5, 15},    {3, 30},     {3.5, 35}};
    // For u = 3 the segment from 2 to 4 applies: 20 + (3 - 2) / 2 * 20 = 30.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "u = " << c.u);
        double value = -1;
        const bool ok = LINEAR.try_eval(c.u, value);
        // NaN is unequal even to itself, so the mark has to be tested with isnan.
        if (std::isnan(c.expected)) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(thrown_message<std::out_of_range>([&] { LINEAR(c.u); }),
                      "Interpolation point is out of range");
        } else {
            EXPECT_TRUE(ok);
            EXPECT_DOUBLE_EQ(LINEAR(c.u), c.expected);
            // try_eval and the call operator must agree exactly, while the hand-worked value above
            // is allowed a few units of rounding.
            EXPECT_EQ(value, LINEAR(c.u));
        }
    }
    EXPECT_EQ(LINEAR(4), 40.0);
}

// Sorting must move each y with its x: the pair (4, 40) goes from first to last. Equal samples
// then give equal results, on the knots 2 and 4 and between them.
TEST(interpolation, linear_sorts_descending_input) {
    const LinearInterpolator descending({4, 2, 1}, {40, 20, 10});
    EXPECT_EQ(descending.samples, LINEAR.samples);
    for (double u : {1.5, 2.0, 2.7, 4.0}) {
        EXPECT_EQ(descending(u), LINEAR(u));
    }
}

// Two points are enough for the linear interpolator but not here. The unequal pair 1 and 2 is also
// too short, yet reports the mismatch, which is therefore checked first.
TEST(interpolation, spline_size_errors_in_order) {
    const std::string same = "x and y must be the same size";
    const std::string three = "Size of x and y must be at least 3 for cubic spline interpolation";
    const SizeCase cases[] = {{3, 4, same}, {1, 2, same}, {2, 2, three}, {0, 0, three}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nx << " x, " << c.ny << " y");
        EXPECT_EQ(spline_size_error(c), c.message);
    }
}

// A segment is a + b t + c t^2 + d t^3 with t = u - x. The natural ends show in the numbers: c is
// 0 at the start, and at x = 2 the second segment gives -1.5 + 3 * 0.5 = 0. The slopes meet at x =
// 1, where 1.5 - 3 * 0.5 = 0 equals the second b.
TEST(interpolation, spline_three_points_coefficients) {
    ASSERT_EQ(PEAK.segments.size(), 2u);
    const SplineSegment& s0 = PEAK.segments[0];
    const SplineSegment& s1 = PEAK.segments[1];
    EXPECT_EQ(s0.c, 0.0);
    EXPECT_EQ((std::vector<double>{s0.a, s0.b, s0.c, s0.d, s0.x}),
              (std::vector<double>{0, 1.5, 0, -0.5, 0}));
    EXPECT_EQ((std::vector<double>{s1.a, s1.b, s1.c, s1.d, s1.x}),
              (std::vector<double>{1, 0, -1.5, 0.5, 1}));
}

TEST(interpolation, spline_evaluation_and_extrapolation) {
    struct Case {
        double u;
        double expected;
    };
    const Case cases[] = {
        {0, 0},  {1, 1},  {2, 0},              // through the points
        {0.5, 0.6875},    {1.5, 0.6875},       // inside each segment
        {-1, -1}, {-2, 1}, {3, -1},            // end cubics extrapolated
    };
    // At u = 1.5, t is 0.5 and the result is 1 - 0.375 + 0.0625 = 0.6875. At u = 3 the last cubic
    // goes on with t = 2: 1 - 6 + 4 = -1. All terms are exact in binary, so no tolerance is
    // needed.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "u = " << c.u);
        EXPECT_EQ(PEAK(c.u), c.expected);
    }
    // The spline has no range check: NaN passes through as NaN instead of throwing.
    EXPECT_TRUE(std::isnan(PEAK(QNAN)));
    EXPECT_TRUE(std::isfinite(PEAK(1e6)));
}

TEST(interpolation, spline_knots) {
    const std::vector<double> x = {0, 1, 2.5, 4, 5};
    const std::vector<double> y = {2, -1, 3, 0.5, 1};
    const CubicSpline spline(x, y);
    ASSERT_EQ(spline.segments.size(), 4u);
    // x[0] and x[n-1] start a segment (t = 0); inner knots end the previous one (t = h).
    EXPECT_EQ(spline(x[0]), y[0]);
    // The last of the four segments starts at x[3], where t = 0 leaves only a, the sample itself,
    // so equality is exact.
    EXPECT_EQ(spline(x[3]), y[3]);
    // These knots are reached at the far end of a segment, where the summed cubic may round; hence
    // the tolerance.
    for (size_t k : {1, 2, 4}) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(spline(x[k]), y[k], 1e-12);
    }
    const SplineSegment& s1 = spline.segments[1];
    const double t = x[2] - s1.x;
    // Pins the segment chosen at an inner knot: segment 1 at t = 1.5, not segment 2 at t = 0. The
    // nesting of the products matters too, since the comparison is exact.
    EXPECT_EQ(spline(x[2]), ((s1.d * t + s1.c) * t + s1.b) * t + s1.a);
}

// A default-constructed spline has no segments to evaluate. The line number in the frame is part
// of the compared text, so changing it in the implementation changes this expectation.
TEST(interpolation, spline_empty_throws_framed_error) {
    const CubicSpline empty;
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { empty(1.0); }),
              "RuntimeError in C++ builtin function CubicSpline::operator () "
              "(File: src/interpolation Line: 106)\n"
              "Error info: Bad interpolation object (input is empty).");
}

// The emptiness check comes first: the first row also has mismatched dimensions but must report
// the empty input. These messages come without the frame that the empty spline's error has.
TEST(interpolation, bilinear_construction_errors) {
    const std::string empty = "Input vectors must not be empty.";
    const std::string dims = "Dimensions of z must match lengths of x and y.";
    struct Case {
        std::vector<double> x;
        std::vector<double> y;
        // One row per x, one column per y.
        std::vector<std::vector<double>> z;
        std::string message;
    };
    const Case cases[] = {
        {{}, {0, 1}, {{1, 2}}, empty},
        {{0}, {}, {{1, 2}}, empty},
        {{0}, {0, 1}, {}, empty},
        {{0}, {0, 1}, {{}}, empty},
        {{0, 1}, {0, 1}, {{1, 2}}, dims},                // too few rows
        {{0, 1}, {0, 1}, {{1, 2}, {3, 4}, {5, 6}}, dims},  // too many rows
        {{0, 1}, {0, 1}, {{1, 2, 3}, {4, 5, 6}}, dims},  // first row too long
        {{0, 1}, {0, 1}, {{1, 2}, {3}}, dims},           // a later row too short
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        const Case& c = cases[k];
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { BilinearInterpolator(c.x, c.y, c.z); }),
                  c.message);
    }
}

// Interval i covers axis[i] < value <= axis[i + 1], so in {0, 1, 2} the value 1 gives 0 and 2
// gives 1. The smallest entry passes the range check but lies in no interval, and so does NaN,
// whose comparisons are all false. A single-entry axis has no interval at all, and an empty one
// reports the range error.
TEST(interpolation, bilinear_find_interval) {
    const std::string range = "Interpolation value out of range.";
    const std::string none = "Interval not found.";
    struct Case {
        std::vector<double> axis;
        double value;
        int32_t index;  // -1: throws `message`
        std::string message;
    };
    const Case cases[] = {
        {{0, 1, 2}, 0.5, 0, ""}, {{0, 1, 2}, 1, 0, ""},     {{0, 1, 2}, 1.5, 1, ""},
        {{0, 1, 2}, 2, 1, ""},   {{0, 1, 2}, -0.5, -1, range}, {{0, 1, 2}, 2.5, -1, range},
        {{0, 1, 2}, 0, -1, none}, {{0, 1, 2}, QNAN, -1, none}, {{1}, 0, -1, range},
        {{1}, 2, -1, range},     {{1}, 1, -1, none},        {{}, 1, -1, range},
    };
    // The axis to search is an argument, so the contents of this grid play no part.
    const BilinearInterpolator grid({0, 1}, {0, 1}, {{0, 0}, {0, 0}});
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        const Case& c = cases[k];
        if (c.index >= 0) {
            EXPECT_EQ(grid.find_interval(c.axis, c.value), c.index);
        } else {
            EXPECT_EQ(thrown_message<std::runtime_error>(
                          [&] { grid.find_interval(c.axis, c.value); }),
                      c.message);
        }
    }
}

TEST(interpolation, bilinear_evaluation) {
    const BilinearInterpolator grid({0, 1, 2}, {10, 20}, {{1, 2}, {3, 5}, {7, 11}});
    // Cell (0, 0) at wx1 = wy1 = 0.25:
    // 0.25 * (0.25 * 5 + 0.75 * 2) + (0.25 * 3 + 0.75 * 1) * 0.75 = 0.6875 + 1.125.
    EXPECT_EQ(grid(0.25, 12.5), 1.8125);
    // At the last x the last cell is used with wx1 = 1.
    EXPECT_EQ(grid(2, 15), 0.5 * 11 + 7 * 0.5);
    // Grid nodes are reached as the upper corner of the cell below.
    for (size_t i = 1; i < 3; ++i) {
        // The loop starts at 1 because x = 0, the smallest entry, is refused. For i = 1 the
        // expected value is z[1][1] = 5.
        EXPECT_DOUBLE_EQ(grid(grid.x[i], 20), grid.z[i][1]);
    }
}

// In the first two cases both coordinates are bad in different ways, and the message must be the
// one for x. The last two have a valid x, so the error of y comes through.
TEST(interpolation, bilinear_checks_x_before_y) {
    const BilinearInterpolator grid({0, 1}, {0, 1}, {{0, 0}, {0, 0}});
    struct Case {
        double u;
        double v;
        std::string message;
    };
    const Case cases[] = {{0, 5, "Interval not found."},
                          {5, 0, "Interpolation value out of range."},
                          {0.5, 0, "Interval not found."},
                          {0.5, -1, "Interpolation value out of range."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.u << ", " << c.v << ")");
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { grid(c.u, c.v); }), c.message);
    }
}

TEST(interpolation, bilinear_default_constructed_throws) {
    const BilinearInterpolator empty;
    EXPECT_THROW(empty(0.5, 0.5), std::runtime_error);
}

TEST(interpolation, find_interval_y_agrees_with_bisection) {
    // Evenly and unevenly spaced axes, repeated entries, a single entry and an unsorted axis
    // (which falls back to the bisection): the stepping search must end in the same cell, or
    // raise the same error, for values on, between and beyond the entries.
    const std::vector<std::vector<double>> axes = {
        {-500, -490, -480, -470, 300}, {-500, -250, 0, 150, 300}, {0, 1, 1, 1, 2, 10},
        {0, 0.1, 0.2, 0.30000000000000004, 0.4}, {1}, {3, 1, 2}};
    for (const auto& axis : axes) {
        // Two rows match the x axis {0, 1}, and the row length follows the axis under test; the
        // zeros are never evaluated.
        std::vector<std::vector<double>> z(2, std::vector<double>(axis.size(), 0.0));
        const BilinearInterpolator grid({0, 1}, axis, z);
        std::vector<double> values = {QNAN, INF, -INF, -1e300, 1e300};
        for (double a : axis) {
            // Offsets around each entry, including 0.0 for the entry itself; the neighbouring
            // doubles added below catch a search that is off by one rounding step.
            for (double d : {-0.5, -1e-9, 0.0, 1e-9, 0.5, 7.0}) {
                values.push_back(a + d);
            }
            values.push_back(std::nextafter(a, -INF));
            values.push_back(std::nextafter(a, INF));
        }
        for (double v : values) {
            SCOPED_TRACE(testing::Message() << "axis size " << axis.size() << ", value " << v);
            // Both start at -1, which stays if the search throws, so index and error text together
            // tell a result from a failure.
            int32_t expected = -1, got = -1;
            std::string expected_error, got_error;
            try {
                expected = grid.find_interval(grid.y, v);
            } catch (const std::runtime_error& e) {
                expected_error = e.what();
            }
            try {
                got = grid.find_interval_y(v);
            } catch (const std::runtime_error& e) {
                got_error = e.what();
            }
            EXPECT_EQ(got, expected);
            // If only one search throws, or they throw for different reasons, the texts differ and
            // the test fails.
            EXPECT_EQ(got_error, expected_error);
        }
    }
}
