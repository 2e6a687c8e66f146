/*
 * Does the arithmetic beneath the fusion filters on arrays supplied by the caller, keeping nothing
 * between calls. Normalisation and matrix copying are built on the plain vector loops, while mmult
 * and axpy_prod both end in accumulate_row. Normalisation and the 3×3 solvers compare against
 * kEpsilon before dividing, with the tests written so that NaN takes the degenerate branch. Sizes
 * and strides count doubles and are not checked, so the caller must supply arrays that are large
 * enough.
 */
#include "devices/fusion/imu_impl_math.hpp"

#include "devices/fusion/imu_impl_constants.hpp"

#include <cmath>

// Without FMA in the x86-64 baseline, std::fma is a library call per term, which dominates the
// matrix products of the inertial filter. A clone built for FMA hardware, chosen once at load
// time, does the same correctly rounded arithmetic in one instruction.
// ThreadSanitizer instruments the clone resolver, which runs before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define IMU_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define IMU_FMA_CLONES
#endif

namespace QTX::imu {

double epsilon() {
    return kEpsilon;
}
double pi() {
    return kPi;
}
double deg_to_rad() {
    return kDegToRad;
}
double rad_to_deg() {
    return kRadToDeg;
}
double absolute(double x) {
    return std::fabs(x);
}
// fmin and fmax return the other operand when one is NaN.
double minimum(double a, double b) {
    return std::fmin(a, b);
}
double maximum(double a, double b) {
    return std::fmax(a, b);
}
double exponential(double x) {
    return std::exp(x);
}
double square_root(double x) {
    return std::sqrt(x);
}
// There is no guard here: zero gives infinity and a negative x gives NaN, so v3_normalize tests
// its argument first.
double square_root_inv(double x) {
    return 1.0 / std::sqrt(x);
}

// Copies upwards from index 0, so a destination that overlaps the source at a higher address would
// read elements already overwritten.
int vv_copy(const double* src, double* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
    return 0;
}

int vs_zero(double* v, int n) {
    return vs_fill(v, n, 0.0);
}

int vs_fill(double* v, int n, double s) {
    for (int i = 0; i < n; ++i) {
        v[i] = s;
    }
    return 0;
}

int vs_mult(double* v, int n, double s) {
    for (int i = 0; i < n; ++i) {
        v[i] = v[i] * s;
    }
    return 0;
}

int vs3_mult(double* v, double s) {
    return vs_mult(v, 3, s);
}

// Element i is read before it is written and not needed again, so c may be a or b; the Kalman step
// adds R to S in place this way.
int vv_add(const double* a, const double* b, int n, double* c) {
    for (int i = 0; i < n; ++i) {
        c[i] = a[i] + b[i];
    }
    return 0;
}

int vv_sub(const double* a, const double* b, int n, double* c) {
    for (int i = 0; i < n; ++i) {
        c[i] = a[i] - b[i];
    }
    return 0;
}

int vv_ode(const double* x, const double* dx, int n, double* y, double h) {
    for (int i = 0; i < n; ++i) {
        y[i] = x[i] + h * dx[i];
    }
    return 0;
}

// Returns 0 for equal and -1 for different, so the result must not be used as a plain truth value.
// The negated comparison makes a NaN element count as different.
int vv_equiv(const double* a, const double* b, int n) {
    for (int i = 0; i < n; ++i) {
        if (!(std::fabs(a[i] - b[i]) <= kEpsilon)) {
            return -1;
        }
    }
    return 0;
}

// Sums are accumulated with explicit fused multiply-adds (one rounding per term); everything else
// in the devices code is compiled without contraction, so no result depends on the compiler.
IMU_FMA_CLONES double inner_product(const double* a, const double* b, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum = std::fma(a[i], b[i], sum);
    }
    return sum;
}

double v3_inner_product(const double* a, const double* b) {
    return inner_product(a, b, 3);
}

// The threshold applies to the squared length, so a vector no longer than √kEpsilon already counts
// as zero. NaN fails the comparison and also gives 0.
double norm(const double* v, int n) {
    const double s = inner_product(v, v, n);
    return s > kEpsilon ? std::sqrt(s) : 0.0;
}

double v3_norm(const double* v) {
    return norm(v, 3);
}

// For example, (3, 4, 0) becomes (0.6, 0.8, 0) and 5 is returned.
double normalize(double* v, int n) {
    const double r = norm(v, n);
    if (r > kEpsilon) {
        vs_mult(v, n, 1.0 / r);
        return r;
    }
    vs_zero(v, n);
    return 0.0;
}

// Unlike normalize, this reports the square: (0, 0, 2) becomes (0, 0, 1) and returns 4.
// impl_oef_compute_step uses that value as the squared sensor magnitude.
double v3_normalize(double* v) {
    const double s = v3_inner_product(v, v);
    if (s > kEpsilon) {
        vs3_mult(v, square_root_inv(s));
        return s;
    }
    vs_zero(v, 3);
    return 0.0;
}

int v3_cross(const double* a, const double* b, double* c) {
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
    return 0;
}

double mean(const double* v, int n) {
    if (n <= 0) {
        return 0.0;
    }
    const double w = 1.0 / n;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum = std::fma(w, v[i], sum);
    }
    return sum;
}

// Divides by n, not n − 1: for {1, 3} the mean is 2, both squared deviations are 1 and the result
// is 1.
double standard_deviation(const double* v, int n) {
    if (n <= 1) {
        return 0.0;
    }
    const double m = mean(v, n);
    const double w = 1.0 / n;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = v[i] - m;
        sum = std::fma(w, d * d, sum);
    }
    return std::sqrt(std::fabs(sum));
}

int quat(double* q) {
    q[0] = 1.0;
    q[1] = 0.0;
    q[2] = 0.0;
    q[3] = 0.0;
    return 0;
}

int qconj(double* q) {
    q[1] = -q[1];
    q[2] = -q[2];
    q[3] = -q[3];
    return 0;
}

int qmult(const double* p, const double* q, double* r) {
    // All four components are computed before r is written, which is what lets r be p or q.
    const double w = p[0] * q[0] - p[1] * q[1] - p[2] * q[2] - p[3] * q[3];
    const double x = p[0] * q[1] + p[1] * q[0] + p[2] * q[3] - p[3] * q[2];
    const double y = p[0] * q[2] - p[1] * q[3] + p[2] * q[0] + p[3] * q[1];
    const double z = p[0] * q[3] + p[1] * q[2] - p[2] * q[1] + p[3] * q[0];
    r[0] = w;
    r[1] = x;
    r[2] = y;
    r[3] = z;
    return 0;
}

// Expects a unit q; otherwise the result is scaled by q's squared length. A quarter turn about z,
// (√½, 0, 0, √½), takes (1, 0, 0) to (0, 1, 0). Since r is written last, it may be v.
int qv_rotate(const double* q, const double* v, double* r) {
    const double p[4] = {0.0, v[0], v[1], v[2]};
    const double c[4] = {q[0], -q[1], -q[2], -q[3]};
    double t[4];
    qmult(q, p, t);
    qmult(t, c, t);
    r[0] = t[1];
    r[1] = t[2];
    r[2] = t[3];
    return 0;
}

int qunit(double* q) {
    if (normalize(q, 4) == 0.0) {
        quat(q);
    }
    return 0;
}

double vv3_rotate(const double* a, const double* b, double* q) {
    const double d = inner_product(a, b, 3);
    if (std::fabs(1.0 - d) > kEpsilon) {
        // For unit inputs (1 + d, a × b) points along the half-angle quaternion, so normalising
        // suffices and no trigonometry is needed. With a = (1, 0, 0) and b = (0, 1, 0) it is (1,
        // 0, 0, 1), giving (√½, 0, 0, √½) and returning √2. Opposite directions make all four
        // components vanish, which leads to the identity below.
        q[0] = 1.0 + d;
        v3_cross(a, b, q + 1);
        const double r = normalize(q, 4);
        if (r >= kEpsilon) {
            return r;
        }
    }
    quat(q);
    return 1.0;
}

namespace {

// C's row c (n wide) += a (k wide) · B (k×n). Each element sums over the inner index in order
// from its current value. K > 0 fixes the inner size at compile time so the loop unrolls.
template <int K>
inline void accumulate_row(const double* a, const double* B, int k, int n, double* c) {
    // K = 0 selects the runtime size k. The order of additions is the same either way, so
    // unrolling does not alter the result.
    const int inner = K > 0 ? K : k;
    for (int j = 0; j < n; ++j) {
        double sum = c[j];
        for (int p = 0; p < inner; ++p) {
            sum = std::fma(a[p], B[p * n + j], sum);
        }
        c[j] = sum;
    }
}

} // namespace

// The filter's inner sizes are 3 and 6: with the size known the loops unroll.
IMU_FMA_CLONES int axpy_prod(const double* A, const double* B, int m, int k, int n, int accumulate,
                             double* C) {
    // Without this clearing, accumulate_row would add to whatever C held, since it starts each sum
    // from the current element.
    if (accumulate == 0) {
        vs_zero(C, m * n);
    }
    for (int i = 0; i < m; ++i) {
        const double* a = A + i * k;
        double* c = C + i * n;
        switch (k) {
        case 3:
            accumulate_row<3>(a, B, k, n, c);
            break;
        case 6:
            accumulate_row<6>(a, B, k, n, c);
            break;
        default:
            accumulate_row<0>(a, B, k, n, c);
            break;
        }
    }
    return 0;
}

int mmult(const double* A, const double* B, int m, int k, int n, double* C) {
    return axpy_prod(A, B, m, k, n, 0, C);
}

int mtrans(const double* A, int m, int n, double* B) {
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            // For a 6×3 input, element (1, 2) moves from A[5] to B[13].
            B[j * m + i] = A[i * n + j];
        }
    }
    return 0;
}

int midentity(double* M, int rows, int cols) {
    return ms_diagonal(M, rows, cols, 1.0);
}

int ms_diagonal(double* M, int rows, int cols, double s) {
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            M[i * cols + j] = i == j ? s : 0.0;
        }
    }
    return 0;
}

// The column count comes before the row count. With strides 3 and 6, the second row goes from
// src[3] to dst[6], and the destination's other columns stay untouched.
int mm_copy(const double* src, double* dst, int cols, int rows, int src_stride, int dst_stride) {
    for (int r = 0; r < rows; ++r) {
        vv_copy(src + r * src_stride, dst + r * dst_stride, cols);
    }
    return 0;
}

double mdet_3x3(const double* M) {
    return M[0] * (M[4] * M[8] - M[5] * M[7]) - M[3] * (M[1] * M[8] - M[2] * M[7]) +
           M[6] * (M[1] * M[5] - M[2] * M[4]);
}

int minv_3x3(double* M) {
    const double det = mdet_3x3(M);
    if (!(std::fabs(det) > kEpsilon)) {
        return -1;
    }
    // The adjugate is built separately because every entry needs original elements of M. For
    // diag(2, 4, 5) the determinant is 40 and the first entry 20, giving 0.5.
    double adj[9] = {
        M[4] * M[8] - M[5] * M[7], M[2] * M[7] - M[1] * M[8], M[1] * M[5] - M[2] * M[4],
        M[5] * M[6] - M[3] * M[8], M[0] * M[8] - M[2] * M[6], M[2] * M[3] - M[0] * M[5],
        M[3] * M[7] - M[4] * M[6], M[1] * M[6] - M[0] * M[7], M[0] * M[4] - M[1] * M[3],
    };
    vs_mult(adj, 9, 1.0 / det);
    vv_copy(adj, M, 9);
    return 0;
}

int solve_3x3(const double* A, const double* b, double* x) {
    const double det = mdet_3x3(A);
    if (!(std::fabs(det) > kEpsilon)) {
        return -1;
    }
    const double inv = 1.0 / det;
    double r[3];
    for (int i = 0; i < 3; ++i) {
        double M[9];
        vv_copy(A, M, 9);
        // Replaces row i, not column i, which is why the system solved is the transposed one. With
        // A = diag(2, 4, 5) and b = (2, 8, 5), i = 1 gives 80 / 40 = 2.
        vv_copy(b, M + 3 * i, 3);
        r[i] = mdet_3x3(M) * inv;
    }
    // Storing x only after the loop lets it share storage with b, which each pass still reads.
    vv_copy(r, x, 3);
    return 0;
}

} // namespace QTX::imu
