#include "lower_bound.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "crew.h"
#include "simd_terms.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// The relaxation. Node i takes one of L[i] labels (its candidate frequencies); edge e = (i, j),
// i < j, holds the sum of the terms between the two as a table theta_e[a][b]; node i holds its
// own terms theta_i[a]. Clusters (three or four nodes, every pair of them an edge) hold no
// terms. The dual moves cost between them through messages:
//   delta_{e,i}[a]      from edge e to its node i,
//   lambda_{C,e}[a][b]  from edge e to a cluster C that contains it,
// so that, for every assignment x, the potentials
//   node     theta_i[x_i] + sum_e delta_{e,i}[x_i]
//   edge     theta_e[x_i][x_j] - delta_{e,i}[x_i] - delta_{e,j}[x_j] - sum_C lambda_{C,e}[x_i][x_j]
//   cluster  sum_{e in C} lambda_{C,e}[x_e]
// add up to the model's total exactly. The sum of their minima is therefore below every total:
// that is the bound, and the messages only decide how good it is.

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double UNIT_ROUNDOFF = 0x1p-53;

/// The next double below a finite x (x itself when it is infinite): a safe lower bound on an
/// exact value of which x is the rounded result.
double below(double x) { return std::isfinite(x) ? std::nextafter(x, -INF) : x; }

// ---------------------------------------------------------------- the vector kernels

// Sums and minima of finite values are exact per element whatever the lane, and a minimum does
// not depend on the order it is taken in: every path gives the same bits. The ascent's cluster
// updates run in single precision (what they compute only steers the messages); every value
// that the bound is made of is computed in double precision.

template <typename T>
struct Kernels {
    /// out[y] = min(out[y], p + q[y]) for y < n.
    void (*min_plus_row)(T* out, const T* q, T p, size_t n);
    /// min over y < n of a[y] + b[y] (+inf for n = 0).
    T (*min_sum)(const T* a, const T* b, size_t n);
    /// out[y] = min over z < inner of p[z] + q[z * cols + y], for y < cols: a row of a
    /// min-plus product.
    void (*min_plus_product_row)(T* out, const T* p, const T* q, size_t inner, size_t cols);
    /// out[y] = (a[y] + b[y]) + s for y < n.
    void (*sum_plus)(T* out, const T* a, const T* b, T s, size_t n);
};

template <typename T>
void sum_plus_scalar(T* out, const T* a, const T* b, T s, size_t n) {
    for (size_t y = 0; y < n; ++y) {
        out[y] = (a[y] + b[y]) + s;
    }
}

/// Columns `from` to cols of a row of a min-plus product.
template <typename T>
void min_plus_product_row_tail(T* out, const T* p, const T* q, size_t inner, size_t cols,
                               size_t from) {
    std::fill(out + from, out + cols, std::numeric_limits<T>::infinity());
    for (size_t z = 0; z < inner; ++z) {
        const T pz = p[z];
        const T* qz = q + z * cols;
        for (size_t y = from; y < cols; ++y) {
            const T v = pz + qz[y];
            out[y] = v < out[y] ? v : out[y];
        }
    }
}

template <typename T>
void min_plus_product_row_scalar(T* out, const T* p, const T* q, size_t inner, size_t cols) {
    min_plus_product_row_tail(out, p, q, inner, cols, 0);
}

template <typename T>
void min_plus_row_scalar(T* out, const T* q, T p, size_t n) {
    for (size_t y = 0; y < n; ++y) {
        const T v = p + q[y];
        out[y] = v < out[y] ? v : out[y];
    }
}

template <typename T>
T min_sum_scalar(const T* a, const T* b, size_t n) {
    T r = std::numeric_limits<T>::infinity();
    for (size_t y = 0; y < n; ++y) {
        const T v = a[y] + b[y];
        r = v < r ? v : r;
    }
    return r;
}

#if defined(__SSE2__)
void min_plus_row_sse2(double* out, const double* q, double p, size_t n) {
    const __m128d vp = _mm_set1_pd(p);
    size_t y = 0;
    for (; y + 2 <= n; y += 2) {
        _mm_storeu_pd(out + y,
                      _mm_min_pd(_mm_add_pd(vp, _mm_loadu_pd(q + y)), _mm_loadu_pd(out + y)));
    }
    min_plus_row_scalar(out + y, q + y, p, n - y);
}

double min_sum_sse2(const double* a, const double* b, size_t n) {
    __m128d m = _mm_set1_pd(INF);
    size_t y = 0;
    for (; y + 2 <= n; y += 2) {
        m = _mm_min_pd(_mm_add_pd(_mm_loadu_pd(a + y), _mm_loadu_pd(b + y)), m);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, m);
    const double r = lanes[0] < lanes[1] ? lanes[0] : lanes[1];
    const double rest = min_sum_scalar(a + y, b + y, n - y);
    return rest < r ? rest : r;
}

void min_plus_row_sse2f(float* out, const float* q, float p, size_t n) {
    const __m128 vp = _mm_set1_ps(p);
    size_t y = 0;
    for (; y + 4 <= n; y += 4) {
        _mm_storeu_ps(out + y,
                      _mm_min_ps(_mm_add_ps(vp, _mm_loadu_ps(q + y)), _mm_loadu_ps(out + y)));
    }
    min_plus_row_scalar(out + y, q + y, p, n - y);
}

float min_sum_sse2f(const float* a, const float* b, size_t n) {
    __m128 m = _mm_set1_ps(std::numeric_limits<float>::infinity());
    size_t y = 0;
    for (; y + 4 <= n; y += 4) {
        m = _mm_min_ps(_mm_add_ps(_mm_loadu_ps(a + y), _mm_loadu_ps(b + y)), m);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, m);
    float r = min_sum_scalar(a + y, b + y, n - y);
    for (const float v : lanes) {
        r = v < r ? v : r;
    }
    return r;
}

__attribute__((target("avx2"))) void min_plus_row_avx2(double* out, const double* q, double p,
                                                       size_t n) {
    const __m256d vp = _mm256_set1_pd(p);
    size_t y = 0;
    for (; y + 4 <= n; y += 4) {
        _mm256_storeu_pd(out + y, _mm256_min_pd(_mm256_add_pd(vp, _mm256_loadu_pd(q + y)),
                                                _mm256_loadu_pd(out + y)));
    }
    min_plus_row_scalar(out + y, q + y, p, n - y);
}

__attribute__((target("avx2"))) double min_sum_avx2(const double* a, const double* b, size_t n) {
    __m256d m = _mm256_set1_pd(INF);
    size_t y = 0;
    for (; y + 4 <= n; y += 4) {
        m = _mm256_min_pd(_mm256_add_pd(_mm256_loadu_pd(a + y), _mm256_loadu_pd(b + y)), m);
    }
    double lanes[4];
    _mm256_storeu_pd(lanes, m);
    double r = min_sum_scalar(a + y, b + y, n - y);
    for (const double v : lanes) {
        r = v < r ? v : r;
    }
    return r;
}

__attribute__((target("avx2"))) void min_plus_row_avx2f(float* out, const float* q, float p,
                                                        size_t n) {
    const __m256 vp = _mm256_set1_ps(p);
    size_t y = 0;
    for (; y + 8 <= n; y += 8) {
        _mm256_storeu_ps(out + y, _mm256_min_ps(_mm256_add_ps(vp, _mm256_loadu_ps(q + y)),
                                                _mm256_loadu_ps(out + y)));
    }
    min_plus_row_scalar(out + y, q + y, p, n - y);
}

__attribute__((target("avx2"))) float min_sum_avx2f(const float* a, const float* b, size_t n) {
    __m256 m = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    size_t y = 0;
    for (; y + 8 <= n; y += 8) {
        m = _mm256_min_ps(_mm256_add_ps(_mm256_loadu_ps(a + y), _mm256_loadu_ps(b + y)), m);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, m);
    float r = min_sum_scalar(a + y, b + y, n - y);
    for (const float v : lanes) {
        r = v < r ? v : r;
    }
    return r;
}

// The AVX2 vector of each precision, and what the product's rows do with it.
template <typename T>
struct Avx2Lanes;
template <>
struct Avx2Lanes<float> {
    using V = __m256;
    static constexpr size_t N = 8;
};
template <>
struct Avx2Lanes<double> {
    using V = __m256d;
    static constexpr size_t N = 4;
};
__attribute__((target("avx2"))) inline __m256 avx2_splat(float x) { return _mm256_set1_ps(x); }
__attribute__((target("avx2"))) inline __m256d avx2_splat(double x) { return _mm256_set1_pd(x); }
/// min(a, p + q[0..N))
__attribute__((target("avx2"))) inline __m256 avx2_min_add(__m256 a, __m256 p, const float* q) {
    return _mm256_min_ps(_mm256_add_ps(p, _mm256_loadu_ps(q)), a);
}
__attribute__((target("avx2"))) inline __m256d avx2_min_add(__m256d a, __m256d p,
                                                            const double* q) {
    return _mm256_min_pd(_mm256_add_pd(p, _mm256_loadu_pd(q)), a);
}
__attribute__((target("avx2"))) inline void avx2_store(float* out, __m256 v) {
    _mm256_storeu_ps(out, v);
}
__attribute__((target("avx2"))) inline void avx2_store(double* out, __m256d v) {
    _mm256_storeu_pd(out, v);
}
/// The first n < N lanes: loaded (the others 0) and stored (the others left alone).
__attribute__((target("avx2"))) inline __m256i avx2_first(size_t n, float*) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
__attribute__((target("avx2"))) inline __m256i avx2_first(size_t n, double*) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(n)),
                              _mm256_setr_epi64x(0, 1, 2, 3));
}
__attribute__((target("avx2"))) inline __m256 avx2_min_add_first(__m256 a, __m256 p,
                                                                 const float* q, __m256i mask) {
    return _mm256_min_ps(_mm256_add_ps(p, _mm256_maskload_ps(q, mask)), a);
}
__attribute__((target("avx2"))) inline __m256d avx2_min_add_first(__m256d a, __m256d p,
                                                                  const double* q, __m256i mask) {
    return _mm256_min_pd(_mm256_add_pd(p, _mm256_maskload_pd(q, mask)), a);
}
__attribute__((target("avx2"))) inline void avx2_store_first(float* out, __m256 v, __m256i mask) {
    _mm256_maskstore_ps(out, mask, v);
}
__attribute__((target("avx2"))) inline void avx2_store_first(double* out, __m256d v,
                                                             __m256i mask) {
    _mm256_maskstore_pd(out, mask, v);
}

__attribute__((target("avx2"))) inline __m256 avx2_sum_plus(const float* a, const float* b,
                                                           __m256 s) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b)), s);
}
__attribute__((target("avx2"))) inline __m256d avx2_sum_plus(const double* a, const double* b,
                                                            __m256d s) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(a), _mm256_loadu_pd(b)), s);
}

template <typename T>
__attribute__((target("avx2"))) void sum_plus_avx2(T* out, const T* a, const T* b, T s,
                                                  size_t n) {
    constexpr size_t N = Avx2Lanes<T>::N;
    const auto vs = avx2_splat(s);
    size_t y = 0;
    for (; y + N <= n; y += N) {
        avx2_store(out + y, avx2_sum_plus(a + y, b + y, vs));
    }
    sum_plus_scalar(out + y, a + y, b + y, s, n - y);
}

// Rows of a min-plus product with the output held in registers across the whole inner loop:
// four vectors at a time, then one, then the last few lanes under a mask.
template <typename T>
__attribute__((target("avx2"))) void min_plus_product_row_avx2(T* out, const T* p, const T* q,
                                                              size_t inner, size_t cols) {
    using V = typename Avx2Lanes<T>::V;
    constexpr size_t N = Avx2Lanes<T>::N;
    const V inf = avx2_splat(std::numeric_limits<T>::infinity());
    size_t y = 0;
    for (; y + 4 * N <= cols; y += 4 * N) {
        V a0 = inf, a1 = inf, a2 = inf, a3 = inf;
        for (size_t z = 0; z < inner; ++z) {
            const V pz = avx2_splat(p[z]);
            const T* qz = q + z * cols + y;
            a0 = avx2_min_add(a0, pz, qz);
            a1 = avx2_min_add(a1, pz, qz + N);
            a2 = avx2_min_add(a2, pz, qz + 2 * N);
            a3 = avx2_min_add(a3, pz, qz + 3 * N);
        }
        avx2_store(out + y, a0);
        avx2_store(out + y + N, a1);
        avx2_store(out + y + 2 * N, a2);
        avx2_store(out + y + 3 * N, a3);
    }
    for (; y + N <= cols; y += N) {
        V a0 = inf;
        for (size_t z = 0; z < inner; ++z) {
            a0 = avx2_min_add(a0, avx2_splat(p[z]), q + z * cols + y);
        }
        avx2_store(out + y, a0);
    }
    if (y < cols) {
        const __m256i mask = avx2_first(cols - y, out);
        V a0 = inf;
        for (size_t z = 0; z < inner; ++z) {
            a0 = avx2_min_add_first(a0, avx2_splat(p[z]), q + z * cols + y, mask);
        }
        avx2_store_first(out + y, a0, mask);
    }
}
#endif

template <typename T>
Kernels<T> kernels();

template <>
Kernels<double> kernels<double>() {
#if defined(__SSE2__)
    switch (simd_path()) {
        case SimdPath::AVX2:
            return {min_plus_row_avx2, min_sum_avx2, min_plus_product_row_avx2<double>,
                    sum_plus_avx2<double>};
        case SimdPath::SSE2:
            return {min_plus_row_sse2, min_sum_sse2, min_plus_product_row_scalar<double>,
                    sum_plus_scalar<double>};
        default:
            break;
    }
#endif
    return {min_plus_row_scalar<double>, min_sum_scalar<double>,
            min_plus_product_row_scalar<double>, sum_plus_scalar<double>};
}

template <>
Kernels<float> kernels<float>() {
#if defined(__SSE2__)
    switch (simd_path()) {
        case SimdPath::AVX2:
            return {min_plus_row_avx2f, min_sum_avx2f, min_plus_product_row_avx2<float>,
                    sum_plus_avx2<float>};
        case SimdPath::SSE2:
            return {min_plus_row_sse2f, min_sum_sse2f, min_plus_product_row_scalar<float>,
                    sum_plus_scalar<float>};
        default:
            break;
    }
#endif
    return {min_plus_row_scalar<float>, min_sum_scalar<float>,
            min_plus_product_row_scalar<float>, sum_plus_scalar<float>};
}

/// A row-major table of rows x cols values.
template <typename T>
struct Matrix {
    size_t rows = 0, cols = 0;
    std::vector<T> v;
    void reset(size_t r, size_t c, T fill) {
        rows = r;
        cols = c;
        v.assign(r * c, fill);
    }
    /// The shape alone, for a matrix about to be overwritten in full.
    void shape(size_t r, size_t c) {
        rows = r;
        cols = c;
        v.resize(r * c);
    }
    T* row(size_t i) { return v.data() + i * cols; }
    const T* row(size_t i) const { return v.data() + i * cols; }
};

template <typename T>
void transpose(const Matrix<T>& m, Matrix<T>& out) {
    out.reset(m.cols, m.rows, T(0));
    for (size_t i = 0; i < m.rows; ++i) {
        for (size_t j = 0; j < m.cols; ++j) {
            out.v[j * m.rows + i] = m.v[i * m.cols + j];
        }
    }
}

/// out[x][y] = min over z of p[x][z] + q[z][y] (out is sized here).
template <typename T>
void min_plus(const Kernels<T>& k, const Matrix<T>& p, const Matrix<T>& q, Matrix<T>& out) {
    out.shape(p.rows, q.cols);
    for (size_t x = 0; x < p.rows; ++x) {
        k.min_plus_product_row(out.row(x), p.row(x), q.v.data(), p.cols, q.cols);
    }
}

/// What a cluster's min-marginals are computed in.
template <typename T>
struct ClusterScratch {
    Matrix<T> A[6], T_[6], m[6], u, w, v;
    Kernels<T> k = kernels<T>();
};

/// The slot of edge (p, q), p < q, among a cluster's edges.
constexpr int32_t EDGE_SLOT[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};

/// For a cluster of four whose potential is the sum of s.A (edges by slot) and s.T_ (their
/// transposes): the min-marginals of nodes (x, y), (x, z) and (y, z), x < y < z, with the
/// fourth node w eliminated, into the slots' m (those not wanted skipped). Costs about
/// 2 L^4 operations.
template <typename T>
void quad_marginals(ClusterScratch<T>& s, int32_t x, int32_t y, int32_t z, int32_t w,
                    const bool want[6]) {
    const auto oriented = [&](int32_t p, int32_t q) -> const Matrix<T>& {
        return p < q ? s.A[EDGE_SLOT[p][q]] : s.T_[EDGE_SLOT[p][q]];
    };
    const Matrix<T>& Axy = oriented(x, y);
    const Matrix<T>& Axz = oriented(x, z);
    const Matrix<T>& Axw = oriented(x, w);
    const Matrix<T>& Ayz = oriented(y, z);
    const Matrix<T>& Ayw = oriented(y, w);
    const Matrix<T>& Awz = oriented(w, z);
    const int32_t sxy = EDGE_SLOT[x][y], sxz = EDGE_SLOT[x][z], syz = EDGE_SLOT[y][z];
    const T inf = std::numeric_limits<T>::infinity();
    const size_t Lx = Axy.rows, Ly = Axy.cols, Lz = Axz.cols, Lw = Axw.cols;
    if (want[sxy]) {
        s.m[sxy].reset(Lx, Ly, inf);
    }
    if (want[sxz]) {
        s.m[sxz].reset(Lx, Lz, inf);
    }
    if (want[syz]) {
        s.m[syz].reset(Ly, Lz, inf);
    }
    s.v.reset(1, Lz, T(0));
    T* vb = s.v.v.data();
    for (size_t a = 0; a < Lx; ++a) {
        // u[d][c] = A_wz[d][c] + A_xz[a][c] + A_xw[a][d]
        s.u.shape(Lw, Lz);
        for (size_t d = 0; d < Lw; ++d) {
            const T ad = Axw.v[a * Lw + d];
            s.k.sum_plus(s.u.row(d), Awz.row(d), Axz.row(a), ad, Lz);
        }
        // w[b][c] = min_d A_yw[b][d] + u[d][c]; v[b][c] = w[b][c] + A_yz[b][c] + A_xy[a][b]
        min_plus(s.k, Ayw, s.u, s.w);
        for (size_t b = 0; b < Ly; ++b) {
            const T* wb = s.w.row(b);
            const T* yz = Ayz.row(b);
            const T ab = Axy.v[a * Ly + b];
            if (want[sxy]) {
                s.m[sxy].v[a * Ly + b] = ab + s.k.min_sum(wb, yz, Lz);
            }
            if (want[sxz] || want[syz]) {
                // v[c] = ab + (w[b][c] + A_yz[b][c]), into both marginals' rows.
                s.k.sum_plus(vb, wb, yz, T(0), Lz);
                if (want[sxz]) {
                    s.k.min_plus_row(s.m[sxz].row(a), vb, ab, Lz);
                }
                if (want[syz]) {
                    s.k.min_plus_row(s.m[syz].row(b), vb, ab, Lz);
                }
            }
        }
    }
}

/// The min-marginals onto every edge of a cluster (only onto its first when `all` is false),
/// whose potential is the sum of the edge matrices s.A, into s.m.
template <typename T>
void cluster_marginals(int32_t size, ClusterScratch<T>& s, bool all) {
    if (size == 3) {
        // edges 0 = (0,1), 1 = (0,2), 2 = (1,2)
        transpose(s.A[2], s.T_[2]);
        min_plus(s.k, s.A[1], s.T_[2], s.m[0]);  // min_c A02[a][c] + A12[b][c]
        if (all) {
            min_plus(s.k, s.A[0], s.A[2], s.m[1]);  // min_b A01[a][b] + A12[b][c]
            transpose(s.A[0], s.T_[0]);
            min_plus(s.k, s.T_[0], s.A[1], s.m[2]);  // min_a A01[a][b] + A02[a][c]
        }
        for (int32_t e = 0; e < (all ? 3 : 1); ++e) {
            for (size_t q = 0; q < s.m[e].v.size(); ++q) {
                s.m[e].v[q] += s.A[e].v[q];
            }
        }
        return;
    }
    for (int32_t e = 0; e < 6; ++e) {
        transpose(s.A[e], s.T_[e]);
    }
    // Three eliminations cover the six edges: (0,1,2) less 3, (0,1,3) less 2, (0,2,3) less 1.
    bool want[6] = {true, all, false, all, false, false};
    quad_marginals(s, 0, 1, 2, 3, want);
    if (all) {
        const bool second[6] = {false, false, true, false, true, false};
        quad_marginals(s, 0, 1, 3, 2, second);
        const bool third[6] = {false, false, false, false, false, true};
        quad_marginals(s, 0, 2, 3, 1, third);
    }
}

}  // namespace

// ---------------------------------------------------------------- the relaxation

/// An edge of the relaxation: nodes a < b, its table of L[a] x L[b] entries at `table`, its
/// messages to a and to b at `to_a` and `to_b` in the message vector.
struct BoundEdge {
    int32_t a = 0, b = 0;
    size_t table = 0;
    size_t to_a = 0, to_b = 0;
};

/// A cluster of 3 or 4 nodes in ascending order; its edges in the order (0,1), (0,2), (1,2) or
/// (0,1), (0,2), (0,3), (1,2), (1,3), (2,3), each with its message table at `lambda`.
struct BoundCluster {
    int32_t size = 0;
    int32_t node[4] = {0, 0, 0, 0};
    int32_t edge[6] = {0, 0, 0, 0, 0, 0};
    size_t lambda[6] = {0, 0, 0, 0, 0, 0};
    int32_t edges() const { return size == 3 ? 3 : 6; }
};

/// What the bound is of, fixed once built.
struct Relaxation {
    // What makes two problems the same.
    const ChipError* chip = nullptr;
    uint64_t generation = 0;
    std::vector<double> params;
    std::vector<std::vector<double>> given;  ///< the candidates as given, completed
    std::vector<int32_t> region;  ///< the qubits whose terms are bounded (none: all)
    ExclusionRules exclusions;
    BoundClusters kind = BoundClusters::NONE;

    size_t used = 0;         ///< used qubits: the loss is the total over these
    size_t term_count = 0;   ///< terms the model adds up
    bool nonnegative = true; ///< no term is below 0 at any candidate
    bool infeasible = false; ///< some qubit has no candidate left
    double abs_span = 0.0;   ///< at least the sum of |term| at any feasible assignment
    double big = 0.0;        ///< what an infeasible entry costs once the relaxation is built
    double incumbent = INF;  ///< the model's total at a given assignment of the candidates
    std::vector<std::vector<double>> candidates;  ///< the labels kept of each qubit
    std::vector<int32_t> labels;
    std::vector<size_t> unary_at;
    std::vector<double> unary;
    std::vector<BoundEdge> edges;
    std::vector<double> tables;
    std::vector<std::vector<int32_t>> incident;  ///< edges of each node, ascending
    std::vector<BoundCluster> clusters;
    std::vector<std::vector<int32_t>> colours;  ///< clusters in groups that share no edge
    std::vector<std::vector<std::pair<int32_t, int32_t>>> edge_clusters;  ///< (cluster, slot)
    size_t message_count = 0;  ///< doubles of delta
    size_t lambda_count = 0;   ///< doubles of lambda
    std::vector<double> table_max;  ///< largest |entry| of each edge table
};

struct BoundDual {
    std::shared_ptr<const Relaxation> problem;
    double best_total = -INF;  ///< the best certified bound on the total reached so far
    std::vector<double> delta;
    std::vector<double> lambda;
};

namespace {

/// Candidate lists checked and completed: an empty one becomes the present frequency.
std::vector<std::vector<double>> completed_candidates(
    const SingleQubitEvaluator& e, const std::vector<std::vector<double>>& candidates) {
    if (candidates.size() != e.size()) {
        throw std::invalid_argument(fmt::format(
            "candidates holds {} lists: give one per used qubit, {} of them.", candidates.size(),
            e.size()));
    }
    std::vector<std::vector<double>> out(candidates);
    for (size_t k = 0; k < out.size(); ++k) {
        check_finite(out[k].data(), out[k].size(), "candidates");
        if (out[k].empty()) {
            const double f = e.frequencies[k];
            if (!(f >= 0)) {
                throw std::invalid_argument(fmt::format(
                    "Used qubit {} has no candidates and no frequency to be held at: give it "
                    "candidates or assign it first.",
                    k));
            }
            out[k].push_back(f);
        }
    }
    return out;
}

/// Grid position of used qubit k.
std::pair<int32_t, int32_t> position(const SingleQubitEvaluator& e, size_t k) {
    const int32_t b = e.qubit_index[k];
    return {b / e.chip->W, b % e.chip->W};
}

/// Table entries of the pair (i, j), i < j: the terms between them, in the model's order,
/// summed so that each entry is at most the exact sum (+inf where a term raises or a rule
/// excludes the pair of frequencies). Sets `negative` when a term is below 0.
void fill_pair_table(const SingleQubitEvaluator& e, const Relaxation& r,
                     const std::vector<int32_t>& terms, int32_t i, int32_t j, double* out,
                     bool& negative, double& abs_max) {
    const std::vector<double>& fi = r.candidates[static_cast<size_t>(i)];
    const std::vector<double>& fj = r.candidates[static_cast<size_t>(j)];
    std::vector<double> freqs(e.size(), -1.0);
    // Rules of either qubit about the other.
    struct Rule {
        bool i_is_index;
        double offset, gap;
    };
    std::vector<Rule> rules;
    if (!r.exclusions.begin.empty()) {
        for (const auto& [index, other] : {std::pair{i, j}, std::pair{j, i}}) {
            for (auto q = static_cast<size_t>(r.exclusions.begin[static_cast<size_t>(index)]);
                 q < static_cast<size_t>(r.exclusions.begin[static_cast<size_t>(index) + 1]); ++q) {
                if (r.exclusions.other[q] == other) {
                    rules.push_back({index == i, r.exclusions.offset[q], r.exclusions.gap[q]});
                }
            }
        }
    }
    for (size_t a = 0; a < fi.size(); ++a) {
        freqs[static_cast<size_t>(i)] = fi[a];
        for (size_t b = 0; b < fj.size(); ++b) {
            freqs[static_cast<size_t>(j)] = fj[b];
            double sum = 0.0, abs = 0.0;
            bool first = true;
            try {
                for (const int32_t t : terms) {
                    const double v = e.term_value(e.terms[static_cast<size_t>(t)], freqs.data());
                    negative = negative || v < 0;
                    sum = first ? v : below(sum + v);
                    abs += std::fabs(v);
                    first = false;
                }
                abs_max = std::max(abs_max, abs);
            } catch (const std::exception&) {
                sum = INF;
            }
            for (const Rule& rule : rules) {
                const double f = rule.i_is_index ? fi[a] : fj[b];
                const double partner = rule.i_is_index ? fj[b] : fi[a];
                if (partner >= 0 && std::fabs(f - (partner + rule.offset)) < rule.gap) {
                    sum = INF;
                }
            }
            out[a * fj.size() + b] = sum;
        }
    }
}

/// Whether an entry of a unary or a table stands for a choice no assignment may make: +inf
/// before the relaxation is finished, `big` after.
bool infeasible_entry(const Relaxation& r, double v) {
    return !std::isfinite(v) || (r.big > 0 && v >= r.big);
}

size_t table_size(const Relaxation& r, const BoundEdge& e) {
    return static_cast<size_t>(r.labels[static_cast<size_t>(e.a)]) *
           static_cast<size_t>(r.labels[static_cast<size_t>(e.b)]);
}

/// Clears, in `alive`, the labels that an infeasible unary rules out and those that some edge
/// gives no feasible entry with a label alive at its other node, until none is left to clear.
void support(const Relaxation& r, std::vector<std::vector<char>>& alive) {
    for (size_t i = 0; i < r.labels.size(); ++i) {
        for (size_t a = 0; a < alive[i].size(); ++a) {
            if (infeasible_entry(r, r.unary[r.unary_at[i] + a])) {
                alive[i][a] = 0;
            }
        }
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (const BoundEdge& e : r.edges) {
            const auto la = static_cast<size_t>(r.labels[static_cast<size_t>(e.a)]);
            const auto lb = static_cast<size_t>(r.labels[static_cast<size_t>(e.b)]);
            std::vector<char>& A = alive[static_cast<size_t>(e.a)];
            std::vector<char>& B = alive[static_cast<size_t>(e.b)];
            std::vector<char> col(lb, 0);
            for (size_t x = 0; x < la; ++x) {
                if (!A[x]) {
                    continue;
                }
                bool any = false;
                for (size_t y = 0; y < lb; ++y) {
                    if (B[y] && !infeasible_entry(r, r.tables[e.table + x * lb + y])) {
                        any = true;
                        col[y] = 1;
                    }
                }
                if (!any) {
                    A[x] = 0;
                    changed = true;
                }
            }
            for (size_t y = 0; y < lb; ++y) {
                if (B[y] && !col[y]) {
                    B[y] = 0;
                    changed = true;
                }
            }
        }
    }
}

/// Places the messages: each edge's two vectors, then each cluster's tables.
void layout(Relaxation& r) {
    size_t at = 0;
    for (BoundEdge& ed : r.edges) {
        ed.to_a = at;
        at += static_cast<size_t>(r.labels[static_cast<size_t>(ed.a)]);
        ed.to_b = at;
        at += static_cast<size_t>(r.labels[static_cast<size_t>(ed.b)]);
    }
    r.message_count = at;
    size_t lambda = 0;
    for (BoundCluster& cl : r.clusters) {
        for (int32_t s = 0; s < cl.edges(); ++s) {
            cl.lambda[s] = lambda;
            lambda += table_size(r, r.edges[static_cast<size_t>(cl.edge[s])]);
        }
    }
    r.lambda_count = lambda;
}

/// Keeps only the labels `alive` marks, in the unaries, tables and candidates, and in `dual`'s
/// messages when given; a qubit left with none makes the problem infeasible.
void shrink(Relaxation& r, const std::vector<std::vector<char>>& alive, BoundDual* dual) {
    const size_t n = r.labels.size();
    std::vector<std::vector<size_t>> kept(n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t a = 0; a < alive[i].size(); ++a) {
            if (alive[i][a]) {
                kept[i].push_back(a);
            }
        }
        r.infeasible = r.infeasible || kept[i].empty();
    }
    const auto pick = [&](const double* from, size_t cols, int32_t row_node, int32_t col_node,
                          std::vector<double>& out) {
        for (const size_t x : kept[static_cast<size_t>(row_node)]) {
            for (const size_t y : kept[static_cast<size_t>(col_node)]) {
                out.push_back(from[x * cols + y]);
            }
        }
    };
    std::vector<double> delta, lambda;
    if (dual != nullptr) {
        for (const BoundEdge& ed : r.edges) {
            for (const auto& [node, at] : {std::pair{ed.a, ed.to_a}, std::pair{ed.b, ed.to_b}}) {
                for (const size_t x : kept[static_cast<size_t>(node)]) {
                    delta.push_back(dual->delta[at + x]);
                }
            }
        }
        for (const BoundCluster& cl : r.clusters) {
            for (int32_t s = 0; s < cl.edges(); ++s) {
                const BoundEdge& ed = r.edges[static_cast<size_t>(cl.edge[s])];
                pick(dual->lambda.data() + cl.lambda[s],
                     static_cast<size_t>(r.labels[static_cast<size_t>(ed.b)]), ed.a, ed.b, lambda);
            }
        }
    }
    std::vector<size_t> unary_at(n + 1, 0);
    std::vector<double> unary;
    for (size_t i = 0; i < n; ++i) {
        unary_at[i] = unary.size();
        for (const size_t a : kept[i]) {
            unary.push_back(r.unary[r.unary_at[i] + a]);
        }
        std::vector<double> values;
        for (const size_t a : kept[i]) {
            values.push_back(r.candidates[i][a]);
        }
        r.candidates[i] = std::move(values);
    }
    unary_at[n] = unary.size();
    std::vector<double> tables;
    for (BoundEdge& e : r.edges) {
        const size_t at = tables.size();
        pick(r.tables.data() + e.table, static_cast<size_t>(r.labels[static_cast<size_t>(e.b)]),
             e.a, e.b, tables);
        e.table = at;
    }
    for (size_t i = 0; i < n; ++i) {
        r.labels[i] = static_cast<int32_t>(kept[i].size());
    }
    r.unary_at = std::move(unary_at);
    r.unary = std::move(unary);
    r.tables = std::move(tables);
    layout(r);
    if (dual != nullptr) {
        dual->delta = std::move(delta);
        dual->lambda = std::move(lambda);
    }
}

/// Every label alive.
std::vector<std::vector<char>> all_alive(const Relaxation& r) {
    std::vector<std::vector<char>> alive(r.labels.size());
    for (size_t i = 0; i < r.labels.size(); ++i) {
        alive[i].assign(static_cast<size_t>(r.labels[i]), 1);
    }
    return alive;
}

/// Clusters of neighbouring qubits whose every pair is an edge: triangles of nearest and
/// next-nearest neighbours, and with QUADS the diamonds too.
void add_clusters(const SingleQubitEvaluator& e, Relaxation& r,
                  const std::map<std::pair<int32_t, int32_t>, int32_t>& edge_of) {
    const size_t n = r.labels.size();
    const int32_t W = e.chip->W, H = e.chip->H;
    std::vector<int32_t> at(static_cast<size_t>(H) * static_cast<size_t>(W), -1);
    for (size_t k = 0; k < n; ++k) {
        at[static_cast<size_t>(e.qubit_index[k])] = static_cast<int32_t>(k);
    }
    const auto near = [&](int32_t p, int32_t q) {
        const auto [x1, y1] = position(e, static_cast<size_t>(p));
        const auto [x2, y2] = position(e, static_cast<size_t>(q));
        const int32_t dx = std::abs(x1 - x2), dy = std::abs(y1 - y2);
        return (dx + dy == 1) || (dx == 1 && dy == 1) || (dx + dy == 2 && (dx == 0 || dy == 0));
    };
    const auto edge = [&](int32_t p, int32_t q) {
        const auto it = edge_of.find({std::min(p, q), std::max(p, q)});
        return it == edge_of.end() ? -1 : it->second;
    };
    const auto add = [&](std::vector<int32_t> nodes) {
        std::sort(nodes.begin(), nodes.end());
        BoundCluster c;
        c.size = static_cast<int32_t>(nodes.size());
        int32_t s = 0;
        for (size_t p = 0; p < nodes.size(); ++p) {
            c.node[p] = nodes[p];
            for (size_t q = p + 1; q < nodes.size(); ++q) {
                const int32_t id = edge(nodes[p], nodes[q]);
                if (id < 0) {
                    return;
                }
                c.edge[s++] = id;
            }
        }
        r.clusters.push_back(c);
    };
    if (r.kind == BoundClusters::NONE) {
        return;
    }
    // Triangles: every triple of mutual near neighbours, each once.
    for (size_t i = 0; i < n; ++i) {
        std::vector<int32_t> nb;
        for (const int32_t id : r.incident[i]) {
            const BoundEdge& ed = r.edges[static_cast<size_t>(id)];
            const int32_t o = ed.a == static_cast<int32_t>(i) ? ed.b : ed.a;
            if (o > static_cast<int32_t>(i) && near(static_cast<int32_t>(i), o)) {
                nb.push_back(o);
            }
        }
        std::sort(nb.begin(), nb.end());
        for (size_t p = 0; p < nb.size(); ++p) {
            for (size_t q = p + 1; q < nb.size(); ++q) {
                if (near(nb[p], nb[q])) {
                    add({static_cast<int32_t>(i), nb[p], nb[q]});
                }
            }
        }
    }
    if (r.kind != BoundClusters::QUADS) {
        return;
    }
    const auto used_at = [&](int32_t x, int32_t y) {
        return x >= 0 && y >= 0 && x < H && y < W ? at[static_cast<size_t>(x * W + y)] : -1;
    };
    // The diamonds: the four diagonal neighbours of a position, each pair of them next-nearest
    // neighbours. (The 2 x 2 squares, whose four triangles are already in, raised the bound
    // less for their cost than the diamonds did.)
    for (int32_t x = 0; x < H; ++x) {
        for (int32_t y = 0; y < W; ++y) {
            const int32_t diamond[4] = {used_at(x - 1, y), used_at(x, y - 1), used_at(x, y + 1),
                                        used_at(x + 1, y)};
            if (std::all_of(diamond, diamond + 4, [](int32_t v) { return v >= 0; })) {
                add({diamond[0], diamond[1], diamond[2], diamond[3]});
            }
        }
    }
}

/// Groups the clusters so that none of a group shares an edge with another of it: a group's
/// updates touch disjoint messages and may run at once, in any order.
void colour_clusters(Relaxation& r) {
    std::vector<std::vector<int32_t>> colours_of_edge(r.edges.size());
    for (size_t c = 0; c < r.clusters.size(); ++c) {
        const BoundCluster& cl = r.clusters[c];
        size_t colour = 0;
        for (;; ++colour) {
            bool free = true;
            for (int32_t s = 0; s < cl.edges() && free; ++s) {
                const auto& used = colours_of_edge[static_cast<size_t>(cl.edge[s])];
                free = std::find(used.begin(), used.end(), static_cast<int32_t>(colour)) ==
                       used.end();
            }
            if (free) {
                break;
            }
        }
        if (colour >= r.colours.size()) {
            r.colours.resize(colour + 1);
        }
        r.colours[colour].push_back(static_cast<int32_t>(c));
        for (int32_t s = 0; s < cl.edges(); ++s) {
            colours_of_edge[static_cast<size_t>(cl.edge[s])].push_back(static_cast<int32_t>(colour));
        }
    }
}

std::shared_ptr<Relaxation> build_relaxation(const SingleQubitEvaluator& e,
                                             std::vector<std::vector<double>> candidates,
                                             BoundClusters kind,
                                             const std::vector<int32_t>& region, Crew& crew) {
    auto r = std::make_shared<Relaxation>();
    r->chip = e.chip;
    r->generation = e.generation;
    r->params = e.params;
    r->given = candidates;
    r->candidates = std::move(candidates);
    r->exclusions = e.exclusions;
    r->kind = kind;
    r->used = e.size();
    r->term_count = e.terms.size();
    r->region = region;
    const size_t n = e.size();
    // The qubits whose own terms, and whose pairs with a qubit of a higher index, are bounded.
    std::vector<char> owned(n, region.empty() ? 1 : 0);
    for (const int32_t k : region) {
        owned[static_cast<size_t>(k)] = 1;
    }
    r->labels.resize(n);
    r->unary_at.resize(n + 1);
    // A qubit's own terms.
    std::vector<double> freqs(n, -1.0);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<double>& c = r->candidates[i];
        r->labels[i] = static_cast<int32_t>(c.size());
        r->unary_at[i] = r->unary.size();
        const auto [begin, end] = e.own_terms(static_cast<int32_t>(i));
        double abs_max = 0.0;
        for (const double f : c) {
            freqs[i] = f;
            double sum = 0.0, abs = 0.0;
            bool first = true;
            try {
                for (int32_t t = owned[i] ? begin : end; t < end; ++t) {
                    const SingleQubitEvaluator::Term& term = e.terms[static_cast<size_t>(t)];
                    if (term.other >= 0) {
                        continue;
                    }
                    const double v = e.term_value(term, freqs.data());
                    r->nonnegative = r->nonnegative && !(v < 0);
                    sum = first ? v : below(sum + v);
                    abs += std::fabs(v);
                    first = false;
                }
                abs_max = std::max(abs_max, abs);
            } catch (const std::exception&) {
                sum = INF;
            }
            r->unary.push_back(sum);
        }
        r->abs_span += abs_max;
        freqs[i] = -1.0;
    }
    r->unary_at[n] = r->unary.size();
    // Pairs: the terms between two qubits, in the model's order, and the rules between them.
    std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>> pair_terms;
    for (size_t t = 0; t < e.terms.size(); ++t) {
        const SingleQubitEvaluator::Term& term = e.terms[t];
        const int32_t low = std::min(term.owner, term.other);
        if (term.other >= 0 && owned[static_cast<size_t>(low)]) {
            pair_terms[{low, std::max(term.owner, term.other)}].push_back(static_cast<int32_t>(t));
        }
    }
    if (!e.exclusions.begin.empty()) {
        for (size_t k = 0; k < n; ++k) {
            for (auto q = static_cast<size_t>(e.exclusions.begin[k]);
                 q < static_cast<size_t>(e.exclusions.begin[k + 1]); ++q) {
                const auto o = e.exclusions.other[q];
                const auto key = std::pair{std::min(static_cast<int32_t>(k), o),
                                           std::max(static_cast<int32_t>(k), o)};
                if (owned[static_cast<size_t>(key.first)]) {
                    pair_terms.try_emplace(key);
                }
            }
        }
    }
    std::map<std::pair<int32_t, int32_t>, int32_t> edge_of;
    std::vector<const std::vector<int32_t>*> edge_terms;
    size_t table_size = 0;
    for (const auto& [key, terms] : pair_terms) {
        BoundEdge ed;
        ed.a = key.first;
        ed.b = key.second;
        ed.table = table_size;
        table_size += static_cast<size_t>(r->labels[static_cast<size_t>(ed.a)]) *
                      static_cast<size_t>(r->labels[static_cast<size_t>(ed.b)]);
        edge_of[key] = static_cast<int32_t>(r->edges.size());
        r->edges.push_back(ed);
        edge_terms.push_back(&terms);
    }
    r->tables.assign(table_size, 0.0);
    std::vector<char> negative(r->edges.size(), 0);
    std::vector<double> abs_max(r->edges.size(), 0.0);
    crew.run(r->edges.size(), [&](size_t id) {
        const BoundEdge& ed = r->edges[id];
        bool neg = false;
        fill_pair_table(e, *r, *edge_terms[id], ed.a, ed.b, r->tables.data() + ed.table, neg,
                        abs_max[id]);
        negative[id] = neg ? 1 : 0;
    });
    for (size_t id = 0; id < r->edges.size(); ++id) {
        r->nonnegative = r->nonnegative && !negative[id];
        r->abs_span += abs_max[id];
    }
    r->abs_span *= 1.01;
    std::vector<std::vector<char>> alive = all_alive(*r);
    support(*r, alive);
    shrink(*r, alive, nullptr);
    // What an infeasible entry left after pruning costs instead of +inf: more than any feasible
    // assignment's whole total, so that the relaxation shuns it. Lowering an entry only lowers
    // the bound, which stays valid.
    double span = 1.0;
    for (const double v : r->unary) {
        span += std::isfinite(v) ? std::fabs(v) : 0.0;
    }
    r->table_max.assign(r->edges.size(), 0.0);
    for (size_t id = 0; id < r->edges.size(); ++id) {
        const BoundEdge& ed = r->edges[id];
        const size_t size = static_cast<size_t>(r->labels[static_cast<size_t>(ed.a)]) *
                            static_cast<size_t>(r->labels[static_cast<size_t>(ed.b)]);
        double m = 0.0;
        for (size_t q = 0; q < size; ++q) {
            const double v = r->tables[ed.table + q];
            m = std::isfinite(v) ? std::max(m, std::fabs(v)) : m;
        }
        span += m;
    }
    const double big = 4.0 * span;
    r->big = big;
    for (double& v : r->unary) {
        v = std::isfinite(v) ? v : big;
    }
    for (size_t id = 0; id < r->edges.size(); ++id) {
        const BoundEdge& ed = r->edges[id];
        const size_t size = static_cast<size_t>(r->labels[static_cast<size_t>(ed.a)]) *
                            static_cast<size_t>(r->labels[static_cast<size_t>(ed.b)]);
        double m = 0.0;
        for (size_t q = 0; q < size; ++q) {
            double& v = r->tables[ed.table + q];
            v = std::isfinite(v) ? v : big;
            m = std::max(m, std::fabs(v));
        }
        r->table_max[id] = m;
    }
    // Messages and clusters.
    r->incident.assign(n, {});
    for (size_t id = 0; id < r->edges.size(); ++id) {
        const BoundEdge& ed = r->edges[id];
        r->incident[static_cast<size_t>(ed.a)].push_back(static_cast<int32_t>(id));
        r->incident[static_cast<size_t>(ed.b)].push_back(static_cast<int32_t>(id));
    }
    if (!r->infeasible) {
        add_clusters(e, *r, edge_of);
    }
    r->edge_clusters.assign(r->edges.size(), {});
    for (size_t c = 0; c < r->clusters.size(); ++c) {
        const BoundCluster& cl = r->clusters[c];
        for (int32_t s = 0; s < cl.edges(); ++s) {
            r->edge_clusters[static_cast<size_t>(cl.edge[s])].push_back(
                {static_cast<int32_t>(c), s});
        }
    }
    layout(*r);
    colour_clusters(*r);
    return r;
}

// ---------------------------------------------------------------- the ascent

/// One call's working copy of the messages, with each edge's table less its cluster messages.
class Ascent {
public:
    Ascent(const Relaxation& r, BoundDual& dual, Crew& crew)
        : r_(r), d_(dual), crew_(crew), k_(kernels<double>()), base_at_(r.edges.size(), 0) {
        // Only an edge in some cluster has messages of its own to take off its table.
        size_t size = 0;
        for (size_t id = 0; id < r.edges.size(); ++id) {
            base_at_[id] = size;
            if (!r.edge_clusters[id].empty()) {
                size += labels(r.edges[id].a) * labels(r.edges[id].b);
            }
        }
        base_.resize(size);
        for (size_t id = 0; id < r.edges.size(); ++id) {
            refresh_base(id);
        }
    }

    /// One pass: every node's star update, forward then back, then every cluster's update.
    void pass() {
        const size_t n = r_.labels.size();
        for (size_t i = 0; i < n; ++i) {
            node_update(i);
        }
        for (size_t i = n; i-- > 0;) {
            node_update(i);
        }
        for (const std::vector<int32_t>& colour : r_.colours) {
            crew_.run(colour.size(), [&](size_t q) {
                cluster_update(static_cast<size_t>(colour[q]));
            });
        }
    }

    /// The certified bound on the total: the sum of every potential's minimum, each taken less
    /// a bound on the rounding errors made in computing it, summed rounding downwards.
    double certified_total() {
        const size_t n = r_.labels.size();
        std::vector<double>& node_min = node_min_;
        node_min.assign(n, 0.0);
        std::vector<double> edge_min(r_.edges.size()), cluster_min(r_.clusters.size());
        crew_.run(n, [&](size_t i) { node_min[i] = node_minimum(i); });
        crew_.run(r_.edges.size(), [&](size_t id) { edge_min[id] = edge_minimum(id); });
        crew_.run(r_.clusters.size(), [&](size_t c) { cluster_min[c] = cluster_minimum(c); });
        double sum = 0.0, magnitude = 0.0;
        size_t count = 0;
        for (const std::vector<double>* part : {&node_min, &edge_min, &cluster_min}) {
            for (const double v : *part) {
                sum += v;
                magnitude += std::fabs(v);
                ++count;
            }
        }
        // Recursive summation of `count` values errs by at most (count - 1) u times the sum of
        // their magnitudes.
        const double lower = below(sum - below_error(count, magnitude));
        lower_ = lower;
        return model_lower(lower);
    }

    /// The labels that no assignment of a model total at most `ub` takes, by the last certified
    /// evaluation: with node i at label a, the exact sum of the potentials is at least node i's
    /// potential at a plus every other potential's minimum.
    std::vector<std::vector<char>> beaten_labels(double ub) const {
        std::vector<std::vector<char>> alive = all_alive(r_);
        std::vector<double> values;
        for (size_t i = 0; i < r_.labels.size(); ++i) {
            const double error = node_values(i, values);
            const double rest = below(lower_ - node_min_[i]);
            for (size_t a = 0; a < values.size(); ++a) {
                const double v = below(values[a] - error);
                if (model_lower(below(rest + v)) > ub) {
                    alive[i][a] = 0;
                }
            }
        }
        return alive;
    }

private:
    /// A lower bound on the model's total at any assignment of which `lower` bounds the exact
    /// sum of the terms.
    double model_lower(double lower) const {
        // The model adds its term_count terms one by one: its total at any assignment is at
        // least their exact sum less the same kind of error. With no negative term that sum
        // is the exact total itself.
        const double t = static_cast<double>(r_.term_count + 2) * UNIT_ROUNDOFF;
        if (r_.nonnegative) {
            return lower >= 0 ? below(lower * below(1.0 - t)) : below(lower * (1.0 + 2.0 * t));
        }
        return below(lower - below_error(r_.term_count, r_.abs_span));
    }

    /// An upper bound on the rounding error of summing `count` values of total magnitude m.
    static double below_error(size_t count, double m) {
        const double k = static_cast<double>(count + 1);
        return (k * UNIT_ROUNDOFF * 1.001) * m * 1.001 + 1e-300;
    }

    size_t labels(int32_t i) const { return static_cast<size_t>(r_.labels[static_cast<size_t>(i)]); }

    /// Edge id's table less its cluster messages.
    const double* base(size_t id) const {
        return r_.edge_clusters[id].empty() ? r_.tables.data() + r_.edges[id].table
                                            : base_.data() + base_at_[id];
    }

    void refresh_base(size_t id) {
        if (r_.edge_clusters[id].empty()) {
            return;
        }
        const BoundEdge& ed = r_.edges[id];
        const size_t size = labels(ed.a) * labels(ed.b);
        double* out = base_.data() + base_at_[id];
        const double* theta = r_.tables.data() + ed.table;
        std::copy(theta, theta + size, out);
        for (const auto& [c, s] : r_.edge_clusters[id]) {
            const double* l = d_.lambda.data() + r_.clusters[static_cast<size_t>(c)].lambda[s];
            for (size_t q = 0; q < size; ++q) {
                out[q] -= l[q];
            }
        }
    }

    /// Moves node i's incident edges and itself to equal min-marginals on i.
    void node_update(size_t i) {
        const std::vector<int32_t>& inc = r_.incident[i];
        if (inc.empty()) {
            return;
        }
        const size_t L = static_cast<size_t>(r_.labels[i]);
        marg_.assign(inc.size() * L, 0.0);
        total_.assign(r_.unary.begin() + static_cast<std::ptrdiff_t>(r_.unary_at[i]),
                      r_.unary.begin() + static_cast<std::ptrdiff_t>(r_.unary_at[i + 1]));
        for (size_t p = 0; p < inc.size(); ++p) {
            const BoundEdge& ed = r_.edges[static_cast<size_t>(inc[p])];
            double* m = marg_.data() + p * L;
            const double* table = base(static_cast<size_t>(inc[p]));
            const size_t lb = labels(ed.b);
            if (ed.a == static_cast<int32_t>(i)) {
                // min over b of table[a][b] - delta_b[b]
                neg_.resize(lb);
                const double* db = d_.delta.data() + ed.to_b;
                for (size_t y = 0; y < lb; ++y) {
                    neg_[y] = -db[y];
                }
                for (size_t x = 0; x < L; ++x) {
                    m[x] = k_.min_sum(table + x * lb, neg_.data(), lb);
                }
            } else {
                const size_t la = labels(ed.a);
                const double* da = d_.delta.data() + ed.to_a;
                std::fill(m, m + L, INF);
                for (size_t x = 0; x < la; ++x) {
                    k_.min_plus_row(m, table + x * lb, -da[x], lb);
                }
            }
            for (size_t x = 0; x < L; ++x) {
                total_[x] += m[x];
            }
        }
        const double share = 1.0 / static_cast<double>(inc.size() + 1);
        for (size_t p = 0; p < inc.size(); ++p) {
            const BoundEdge& ed = r_.edges[static_cast<size_t>(inc[p])];
            double* delta =
                d_.delta.data() + (ed.a == static_cast<int32_t>(i) ? ed.to_a : ed.to_b);
            const double* m = marg_.data() + p * L;
            for (size_t x = 0; x < L; ++x) {
                delta[x] = m[x] - total_[x] * share;
            }
        }
    }

    /// The potential of edge id with a cluster's message added back, as a matrix.
    void edge_with(size_t id, size_t lambda, Matrix<double>& out) const {
        const BoundEdge& ed = r_.edges[id];
        const size_t la = labels(ed.a), lb = labels(ed.b);
        out.reset(la, lb, 0.0);
        const double* b = base(id);
        const double* l = d_.lambda.data() + lambda;
        const double* da = d_.delta.data() + ed.to_a;
        const double* db = d_.delta.data() + ed.to_b;
        for (size_t x = 0; x < la; ++x) {
            for (size_t y = 0; y < lb; ++y) {
                out.v[x * lb + y] = ((b[x * lb + y] + l[x * lb + y]) - da[x]) - db[y];
            }
        }
    }

    /// The operations of a cluster's update: about the product of its nodes' labels (the cube
    /// of them for a triangle, six times the fourth power for a diamond).
    uint64_t cluster_cost(const BoundCluster& cl) const {
        uint64_t product = 1;
        for (int32_t p = 0; p < cl.size; ++p) {
            product *= static_cast<uint64_t>(r_.labels[static_cast<size_t>(cl.node[p])]);
        }
        return cl.size == 3 ? 3 * product : 6 * product;
    }

    void cluster_update(size_t c) {
        // A large cluster's min-marginals in single precision: twice the lanes, and they only
        // steer the messages. A small one's in double, so that the ascent ends where it would
        // with exact arithmetic.
        if (cluster_cost(r_.clusters[c]) > (uint64_t{1} << 20)) {
            cluster_update_in<float>(c);
        } else {
            cluster_update_in<double>(c);
        }
    }

    template <typename T>
    void cluster_update_in(size_t c) {
        thread_local ClusterScratch<T> s;
        thread_local Matrix<double> A[6];
        s.k = kernels<T>();
        const BoundCluster& cl = r_.clusters[c];
        const int32_t k = cl.edges();
        for (int32_t e = 0; e < k; ++e) {
            edge_with(static_cast<size_t>(cl.edge[e]), cl.lambda[e], A[e]);
            s.A[e].reset(A[e].rows, A[e].cols, T(0));
            std::transform(A[e].v.begin(), A[e].v.end(), s.A[e].v.begin(),
                           [](double v) { return static_cast<T>(v); });
        }
        cluster_marginals(cl.size, s, true);
        const double share = 1.0 / static_cast<double>(k);
        for (int32_t e = 0; e < k; ++e) {
            // The edge keeps 1/k of its min-marginal; the cluster takes the rest.
            double* l = d_.lambda.data() + cl.lambda[e];
            const T* m = s.m[e].v.data();
            for (size_t q = 0; q < A[e].v.size(); ++q) {
                l[q] = A[e].v[q] - static_cast<double>(m[q]) * share;
            }
            refresh_base(static_cast<size_t>(cl.edge[e]));
        }
    }

    /// Node i's potential at each label, into `values`; returns a bound on their rounding
    /// errors.
    double node_values(size_t i, std::vector<double>& values) const {
        const std::vector<int32_t>& inc = r_.incident[i];
        const auto L = static_cast<size_t>(r_.labels[i]);
        double magnitude = max_abs(r_.unary.data() + r_.unary_at[i], L);
        for (const int32_t id : inc) {
            const BoundEdge& ed = r_.edges[static_cast<size_t>(id)];
            magnitude += max_abs(
                d_.delta.data() + (ed.a == static_cast<int32_t>(i) ? ed.to_a : ed.to_b), L);
        }
        values.assign(r_.unary.begin() + static_cast<std::ptrdiff_t>(r_.unary_at[i]),
                      r_.unary.begin() + static_cast<std::ptrdiff_t>(r_.unary_at[i + 1]));
        for (const int32_t id : inc) {
            const BoundEdge& ed = r_.edges[static_cast<size_t>(id)];
            const double* delta =
                d_.delta.data() + (ed.a == static_cast<int32_t>(i) ? ed.to_a : ed.to_b);
            for (size_t x = 0; x < L; ++x) {
                values[x] += delta[x];
            }
        }
        return below_error(inc.size() + 1, magnitude);
    }

    double node_minimum(size_t i) const {
        thread_local std::vector<double> values;
        const double error = node_values(i, values);
        double best = INF;
        for (const double v : values) {
            best = std::min(best, v);
        }
        return below(best - error);
    }

    double edge_minimum(size_t id) const {
        const BoundEdge& ed = r_.edges[id];
        const size_t la = labels(ed.a), lb = labels(ed.b);
        const double* theta = r_.tables.data() + ed.table;
        const double* da = d_.delta.data() + ed.to_a;
        const double* db = d_.delta.data() + ed.to_b;
        const auto& cls = r_.edge_clusters[id];
        double magnitude = r_.table_max[id] + max_abs(da, la) + max_abs(db, lb);
        for (const auto& [c, s] : cls) {
            magnitude += max_abs(d_.lambda.data() + r_.clusters[static_cast<size_t>(c)].lambda[s],
                                 la * lb);
        }
        double best = INF;
        for (size_t x = 0; x < la; ++x) {
            for (size_t y = 0; y < lb; ++y) {
                double v = (theta[x * lb + y] - da[x]) - db[y];
                for (const auto& [c, s] : cls) {
                    v -= d_.lambda[r_.clusters[static_cast<size_t>(c)].lambda[s] + x * lb + y];
                }
                best = std::min(best, v);
            }
        }
        return below(best - below_error(cls.size() + 3, magnitude));
    }

    double cluster_minimum(size_t c) const {
        thread_local ClusterScratch<double> s;
        s.k = kernels<double>();
        const BoundCluster& cl = r_.clusters[c];
        const int32_t k = cl.edges();
        double magnitude = 0.0;
        for (int32_t e = 0; e < k; ++e) {
            const BoundEdge& ed = r_.edges[static_cast<size_t>(cl.edge[e])];
            Matrix<double>& m = s.A[e];
            m.reset(labels(ed.a), labels(ed.b), 0.0);
            const double* l = d_.lambda.data() + cl.lambda[e];
            std::copy(l, l + m.v.size(), m.v.begin());
            magnitude += max_abs(m.v.data(), m.v.size());
        }
        // The minimum over the cluster is the minimum of any of its min-marginals.
        cluster_marginals(cl.size, s, false);
        double best = INF;
        for (const double v : s.m[0].v) {
            best = std::min(best, v);
        }
        return below(best - below_error(static_cast<size_t>(k), magnitude));
    }

    static double max_abs(const double* v, size_t n) {
        double m = 0.0;
        for (size_t q = 0; q < n; ++q) {
            m = std::max(m, std::fabs(v[q]));
        }
        return m;
    }

    const Relaxation& r_;
    BoundDual& d_;
    Crew& crew_;
    Kernels<double> k_;
    std::vector<size_t> base_at_;
    std::vector<double> base_;
    std::vector<double> node_min_;  ///< of the last certified evaluation
    double lower_ = -INF;           ///< its sum of the potentials' minima
    std::vector<double> marg_, total_, neg_;
};

bool same_rules(const ExclusionRules& a, const ExclusionRules& b) {
    return a.begin == b.begin && a.other == b.other && a.offset == b.offset && a.gap == b.gap;
}

}  // namespace

BoundClusters bound_clusters_named(const std::string& name) {
    if (name == "none") {
        return BoundClusters::NONE;
    }
    if (name == "triangles") {
        return BoundClusters::TRIANGLES;
    }
    if (name == "quads") {
        return BoundClusters::QUADS;
    }
    throw std::invalid_argument(fmt::format(
        "clusters = '{}': give 'none', 'triangles' or 'quads'.", name));
}

std::string bound_state_repr(const LowerBoundState& state) {
    if (!state.dual) {
        return "<KestrineCore.LowerBoundState: empty>";
    }
    const Relaxation& r = *state.dual->problem;
    static const char* const kinds[] = {"none", "triangles", "quads"};
    return fmt::format("<KestrineCore.LowerBoundState: {} qubits, {} pairs, {} clusters ({})>",
                       r.labels.size(), r.edges.size(), r.clusters.size(),
                       kinds[static_cast<int32_t>(r.kind)]);
}

namespace {

void check_options(const LowerBoundOptions& options) {
    if (!(options.seconds >= 0) || !std::isfinite(options.seconds)) {
        throw std::invalid_argument(fmt::format(
            "seconds = {}: give a positive number of seconds, or none.", options.seconds));
    }
    if (options.iterations < 0) {
        throw std::invalid_argument(fmt::format(
            "iterations = {}: give a positive number of passes, or none.", options.iterations));
    }
    if (options.threads < 0) {
        throw std::invalid_argument(fmt::format(
            "threads = {}: give a number of threads, or 0 for one per core.", options.threads));
    }
}

}  // namespace

/// The region's qubits, ascending; throws std::invalid_argument for an index out of range, a
/// repeated one, or a region with an incumbent.
std::vector<int32_t> checked_region(const SingleQubitEvaluator& e,
                                    const LowerBoundOptions& options) {
    std::vector<int32_t> region = options.region;
    std::sort(region.begin(), region.end());
    for (size_t q = 0; q < region.size(); ++q) {
        if (region[q] < 0 || static_cast<size_t>(region[q]) >= e.size() ||
            (q > 0 && region[q] == region[q - 1])) {
            throw std::invalid_argument(fmt::format(
                "region holds {}: give distinct used-qubit indices from 0 to {}.", region[q],
                e.size() - 1));
        }
    }
    if (!region.empty() && !options.incumbent.empty()) {
        throw std::invalid_argument(
            "An incumbent bounds the whole chip's total, not a region's share: give one or the "
            "other.");
    }
    return region;
}

/// The model's total at `freqs`, an assignment of the candidates that breaks no rule; the
/// relaxation may then leave out whatever cannot beat it. When a frequency is not among those
/// the relaxation kept (which holds only frequencies some assignment can take), the
/// assignment is infeasible or not of the candidates: std::invalid_argument, unless a
/// relaxation narrowed by an earlier incumbent dropped it, when +inf (it cannot be better).
double incumbent_total(const SingleQubitEvaluator& e, const Relaxation& r,
                       const std::vector<double>& freqs) {
    if (freqs.size() != e.size()) {
        throw std::invalid_argument(fmt::format(
            "incumbent holds {} frequencies: give one per used qubit, {} of them.", freqs.size(),
            e.size()));
    }
    check_finite(freqs.data(), freqs.size(), "incumbent");
    std::vector<size_t> label(freqs.size());
    for (size_t k = 0; k < freqs.size(); ++k) {
        const std::vector<double>& c = r.candidates[k];
        const auto it = std::find(c.begin(), c.end(), freqs[k]);
        if (it == c.end()) {
            if (std::isfinite(r.incumbent)) {
                return INF;
            }
            throw std::invalid_argument(fmt::format(
                "incumbent gives used qubit {} the frequency {}, which is not among its "
                "candidates or which no feasible assignment takes.",
                k, freqs[k]));
        }
        label[k] = static_cast<size_t>(it - c.begin());
    }
    for (const BoundEdge& ed : r.edges) {
        const size_t lb = static_cast<size_t>(r.labels[static_cast<size_t>(ed.b)]);
        const double v = r.tables[ed.table + label[static_cast<size_t>(ed.a)] * lb +
                                  label[static_cast<size_t>(ed.b)]];
        if (infeasible_entry(r, v)) {
            throw std::invalid_argument(fmt::format(
                "incumbent breaks an exclusion rule between used qubits {} and {}, or a term "
                "between them raises there.",
                ed.a, ed.b));
        }
    }
    try {
        return e.evaluate(freqs.data());
    } catch (const std::exception& ex) {
        throw std::invalid_argument(fmt::format("incumbent: the model raises: {}", ex.what()));
    }
}

LowerBoundState prepare_lower_bound(const SingleQubitEvaluator& e,
                                    const std::vector<std::vector<double>>& candidates,
                                    const LowerBoundOptions& options,
                                    const LowerBoundState* start) {
    check_options(options);
    e.check_current();
    std::vector<std::vector<double>> lists = completed_candidates(e, candidates);
    if (start != nullptr && start->dual) {
        const Relaxation& r = *start->dual->problem;
        const bool same = r.chip == e.chip && r.generation == e.generation &&
                          r.params == e.params && r.kind == options.clusters &&
                          r.used == e.size() && same_rules(r.exclusions, e.exclusions) &&
                          r.given == lists && r.region == checked_region(e, options);
        if (!same) {
            throw std::invalid_argument(
                "state belongs to another problem: give the evaluator, candidates and clusters "
                "of the call that made it.");
        }
        if (options.incumbent.empty()) {
            return *start;
        }
        // A better incumbent takes out more; one that is not better changes nothing.
        const double total = incumbent_total(e, r, options.incumbent);
        if (!(total < r.incumbent)) {
            return *start;
        }
        auto problem = std::make_shared<Relaxation>(r);
        problem->incumbent = total;
        auto dual = std::make_shared<BoundDual>(*start->dual);
        dual->problem = problem;
        return {dual};
    }
    Crew crew(thread_count(options.threads));
    auto dual = std::make_shared<BoundDual>();
    auto problem = build_relaxation(e, std::move(lists), options.clusters,
                                    checked_region(e, options), crew);
    if (!options.incumbent.empty()) {
        problem->incumbent = incumbent_total(e, *problem, options.incumbent);
    }
    dual->problem = problem;
    dual->delta.assign(problem->message_count, 0.0);
    dual->lambda.assign(problem->lambda_count, 0.0);
    return {dual};
}

LowerBound single_qubit_lower_bound(const SingleQubitEvaluator& e,
                                    const std::vector<std::vector<double>>& candidates,
                                    const LowerBoundOptions& options,
                                    const std::atomic<bool>* stop, const LowerBoundState* start) {
    return run_lower_bound(prepare_lower_bound(e, candidates, options, start), options, stop);
}

LowerBound run_lower_bound(const LowerBoundState& from, const LowerBoundOptions& options,
                           const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    check_options(options);
    if (!from.dual) {
        throw std::invalid_argument("state holds no relaxation: prepare one first.");
    }
    auto dual = std::make_shared<BoundDual>(*from.dual);
    Crew crew(thread_count(options.threads));
    LowerBound out;
    const auto elapsed = [&] {
        return std::chrono::duration<double>(Clock::now() - began).count();
    };
    const double count = static_cast<double>(dual->problem->used);
    std::optional<Ascent> ascent;
    // Every certified value holds, so the best of them is reported. With no feasible assignment
    // left, there is none at all (+inf), or none below the incumbent, which is then optimal.
    // A state continued from keeps the bound it reached, even should its last messages be
    // worth a little less (the cluster updates steer them in single precision).
    int64_t certified_at = -1;
    const auto certify = [&] {
        const Relaxation& r = *dual->problem;
        const double t = r.infeasible ? r.incumbent : ascent->certified_total();
        out.total = std::max(certified_at < 0 ? dual->best_total : out.total, t);
        out.total = std::min(out.total, r.incumbent);
        out.loss = out.total / count;
        out.history_seconds.push_back(elapsed());
        out.history_loss.push_back(out.loss);
        certified_at = out.iterations;
    };
    // Takes out the labels that cannot beat the incumbent, by the evaluation just made.
    const auto tighten = [&] {
        const Relaxation& r = *dual->problem;
        if (r.infeasible || !std::isfinite(r.incumbent)) {
            return;
        }
        std::vector<std::vector<char>> alive = ascent->beaten_labels(r.incumbent);
        const bool any = std::any_of(alive.begin(), alive.end(), [](const std::vector<char>& a) {
            return std::find(a.begin(), a.end(), 0) != a.end();
        });
        if (!any) {
            return;
        }
        auto fresh = std::make_shared<Relaxation>(r);
        support(*fresh, alive);
        shrink(*fresh, alive, dual.get());
        ascent.reset();
        dual->problem = fresh;
        if (!fresh->infeasible) {
            ascent.emplace(*fresh, *dual, crew);
        }
    };
    if (!dual->problem->infeasible) {
        ascent.emplace(*dual->problem, *dual, crew);
    }
    const auto stopped = [&] { return stop && stop->load(std::memory_order_relaxed); };
    const bool unlimited = options.seconds == 0 && options.iterations == 0;
    const int64_t cap = unlimited ? 100000 : options.iterations;
    double last_pass = 0.0;
    int64_t next_check = 1;
    double t0 = elapsed();
    certify();
    tighten();
    double last_certify = elapsed() - t0;
    while (!dual->problem->infeasible && !stopped() && (cap == 0 || out.iterations < cap)) {
        // Leave time for the last evaluation within the budget.
        if (options.seconds > 0 &&
            elapsed() + last_pass + last_certify * 1.05 > options.seconds) {
            break;
        }
        t0 = elapsed();
        ascent->pass();
        ++out.iterations;
        last_pass = elapsed() - t0;
        if (out.iterations == next_check) {
            // Evaluations at passes 1, 2, 4, 8, then every 8: a few percent of the work.
            next_check += std::min<int64_t>(next_check, 8);
            const double previous = out.total;
            t0 = elapsed();
            certify();
            tighten();
            last_certify = elapsed() - t0;
            if (unlimited && out.total - previous <= 1e-9 * std::fabs(out.total)) {
                out.converged = true;
                break;
            }
        }
    }
    if (certified_at != out.iterations || dual->problem->infeasible) {
        certify();
    }
    const Relaxation& r = *dual->problem;
    out.converged = out.converged || r.infeasible;
    out.pairs = static_cast<int64_t>(r.edges.size());
    out.clusters = static_cast<int64_t>(r.clusters.size());
    out.labels = static_cast<int64_t>(r.unary.size());
    dual->best_total = out.total;
    out.seconds = elapsed();
    out.state = {dual};
    return out;
}
