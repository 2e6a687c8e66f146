/*
 * Checks the vector, quaternion and matrix helpers against small cases worked by hand. Matrices
 * are flat row-major arrays whose sizes are passed by the caller, and quaternions have the scalar
 * part first. Besides plain results, the tests pin down behaviour that callers can depend on: the
 * exact rounding of fused sums, thresholds for short vectors and singular matrices, outputs that
 * may overlap inputs, and outputs left alone on failure.
 */
#include "devices/fusion/imu_impl_math.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace QTX::imu;

namespace {

constexpr double kTol = 1e-12;

// The list sets how many elements are compared, so actual must hold at least that many. A
// tolerance of zero demands exact values.
void expect_near(const double* actual, std::initializer_list<double> expected, double tol = kTol) {
    int i = 0;
    for (double e : expected) {
        EXPECT_NEAR(actual[i], e, tol) << "index " << i;
        ++i;
    }
}

} // namespace

TEST(ImuVector, ScalarHelpers) {
    EXPECT_EQ(epsilon(), 1e-8);
    EXPECT_EQ(pi() * rad_to_deg(), 180.0);
    EXPECT_NEAR(deg_to_rad() * 180.0, pi(), kTol);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN operand is ignored in either position, and the other operand is returned.
    EXPECT_EQ(minimum(nan, 2.0), 2.0);
    EXPECT_EQ(maximum(3.0, nan), 3.0);
    EXPECT_EQ(minimum(-1.0, 2.0), -1.0);
    EXPECT_TRUE(std::isnan(square_root(-1.0)));
    EXPECT_EQ(square_root_inv(4.0), 0.5);
}

TEST(ImuVector, NormalizeZeroesShortVectors) {
    // The length is about 3.2e-5, well above epsilon, but its square 1e-9 is below 1e-8: the
    // threshold applies to the squared length.
    double v[3] = {std::sqrt(1e-9), 0.0, 0.0};
    EXPECT_EQ(normalize(v, 3), 0.0);
    expect_near(v, {0.0, 0.0, 0.0});

    double w[3] = {3.0, 0.0, 4.0};
    // This variant returns the squared length, 9 + 16 = 25, whereas normalize returns the length
    // itself, as the 5 below shows.
    EXPECT_NEAR(v3_normalize(w), 25.0, kTol);
    expect_near(w, {0.6, 0.0, 0.8});

    double u[4] = {0.0, 3.0, 0.0, 4.0};
    EXPECT_NEAR(normalize(u, 4), 5.0, kTol);
    expect_near(u, {0.0, 0.6, 0.0, 0.8});

    // A vanishing quaternion becomes the identity rather than zeros.
    double q[4] = {1e-5, 0.0, -1e-5, 0.0};
    qunit(q);
    expect_near(q, {1.0, 0.0, 0.0, 0.0}, 0.0);
}

TEST(ImuVector, InnerProductIsFusedInIndexOrder) {
    // 1 + 2^-30 squared has a 2^-60 term that a separately rounded product drops.
    const double x = 1.0 + std::ldexp(1.0, -30);
    const double a[2] = {-1.0, x};
    const double b[2] = {1.0 + std::ldexp(1.0, -29), x};
    // x² is 1 + 2^-29 + 2^-60. The first product cancels the leading part only if it is already in
    // the sum when x² is added; in reverse order x² would round first and the result would be 0.
    EXPECT_EQ(inner_product(a, b, 2), std::ldexp(1.0, -60));
    const double c[2][3] = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(v3_inner_product(c[0], c[1]), 32.0);
}

TEST(ImuVector, MeanAndStandardDeviation) {
    const double v[4] = {1.0, 2.0, 3.0, 4.0};
    EXPECT_NEAR(mean(v, 4), 2.5, kTol);
    // Population deviation: the squares sum to 5 and are divided by 4. One element, or none for
    // the mean, gives 0.
    EXPECT_NEAR(standard_deviation(v, 4), std::sqrt(1.25), kTol);
    EXPECT_EQ(standard_deviation(v, 1), 0.0);
    EXPECT_EQ(mean(v, 0), 0.0);
}

TEST(ImuVector, EquivalenceWithinEpsilon) {
    const double a[3] = {1.0, 2.0, 3.0};
    const double b[3] = {1.0 + 0.5e-8, 2.0, 3.0};
    const double c[3] = {1.0, 2.0, 3.0 + 2e-8};
    // Zero means equivalent and -1 means different, so the result must not be read as a boolean.
    EXPECT_EQ(vv_equiv(a, b, 3), 0);
    EXPECT_EQ(vv_equiv(a, c, 3), -1);
}

TEST(ImuVector, QuaternionProductMayOverwriteAnInput) {
    const double p[4] = {0.5, 0.5, -0.5, 0.5};
    const double q[4] = {0.8, 0.0, 0.6, 0.0};
    double r[4];
    qmult(p, q, r);
    double in_place[4] = {p[0], p[1], p[2], p[3]};
    // The output is also the first input, so an element written early must not be read again as
    // input. The match with the separate output is exact.
    qmult(in_place, q, in_place);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(in_place[i], r[i]);
    }
    // Hamilton product: i ⊗ j = k.
    const double i_[4] = {0, 1, 0, 0};
    const double j_[4] = {0, 0, 1, 0};
    qmult(i_, j_, r);
    expect_near(r, {0, 0, 0, 1});
}

TEST(ImuVector, RotationOfAVector) {
    const double h = std::sqrt(0.5);
    const double q[4] = {h, 0.0, 0.0, h}; // 90° about z
    const double v[3] = {1.0, 0.0, 0.0};
    double r[3];
    qv_rotate(q, v, r);
    expect_near(r, {0.0, 1.0, 0.0});
}

TEST(ImuVector, ShortestRotationBetweenDirections) {
    const double a[3] = {1.0, 0.0, 0.0};
    const double b[3] = {0.0, 1.0, 0.0};
    double q[4];
    vv3_rotate(a, b, q);
    double r[3];
    qv_rotate(q, a, r);
    expect_near(r, {0.0, 1.0, 0.0});
    const double h = std::sqrt(0.5);
    expect_near(q, {h, 0.0, 0.0, h});

    // Equal and opposite directions both give the identity and the result 1.
    const double minus_a[3] = {-1.0, 0.0, 0.0};
    for (const double* to : {a, minus_a}) {
        // In both cases the cross product is zero and gives no rotation axis. The result does not
        // tell a caller which of the two cases occurred.
        EXPECT_EQ(vv3_rotate(a, to, q), 1.0);
        expect_near(q, {1.0, 0.0, 0.0, 0.0}, 0.0);
    }
}

TEST(ImuVector, MatrixProductOverwritesOrAccumulates) {
    const double A[6] = {1, 2, 3, 4, 5, 6}; // 2×3
    const double B[6] = {1, 0, 0, 1, 1, 1}; // 3×2
    double C[4] = {10, 10, 10, 10};
    // With 1 as the last argument the product is added to C: the first element is 10 + (1·1 + 2·0
    // + 3·1) = 14. mmult below discards the old content.
    axpy_prod(A, B, 2, 3, 2, 1, C);
    expect_near(C, {14, 15, 20, 21});
    mmult(A, B, 2, 3, 2, C);
    expect_near(C, {4, 5, 10, 11});

    double T[6];
    mtrans(A, 2, 3, T);
    expect_near(T, {1, 4, 2, 5, 3, 6});
}

TEST(ImuVector, MatrixProductIsFusedFromTheCurrentValue) {
    // Each element is one chain of fused multiply-adds that starts from C's own value: only then
    // does the 2^-60 term of x² survive. The inner sizes take different loops.
    const double x = 1.0 + std::ldexp(1.0, -30);
    for (int k : {1, 3, 6}) {
        // The remaining elements are zero, so a longer inner size adds only zero products and the
        // expected value stays the same.
        double A[6] = {x};
        double B[6] = {x};
        double C = -(1.0 + std::ldexp(1.0, -29));
        axpy_prod(A, B, 1, k, 1, 1, &C);
        EXPECT_EQ(C, std::ldexp(1.0, -60)) << "inner size " << k;
    }
}

TEST(ImuVector, BlockCopyWithStrides) {
    double big[36] = {};
    const double block[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The last two arguments are the row strides: 3 in the block, 6 in the target. Element 4
    // therefore lands at 21 + 6 = 27, and 20 and 24 are neighbours that must stay zero.
    mm_copy(block, big + 3 * 6 + 3, 3, 3, 3, 6); // lower right block of a 6×6
    EXPECT_EQ(big[21], 1.0);
    EXPECT_EQ(big[23], 3.0);
    EXPECT_EQ(big[27], 4.0);
    EXPECT_EQ(big[35], 9.0);
    EXPECT_EQ(big[20], 0.0);
    EXPECT_EQ(big[24], 0.0);

    double D[6];
    // D starts uninitialised, so the zeros off the diagonal must be written too, also for a matrix
    // that is not square.
    ms_diagonal(D, 2, 3, 2.5);
    expect_near(D, {2.5, 0, 0, 0, 2.5, 0});
}

TEST(ImuVector, InverseAndDeterminant) {
    double M[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};
    EXPECT_NEAR(mdet_3x3(M), 25.0, kTol);
    // The inverse replaces M in place, so the product check needs its own copy.
    const double original[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};
    ASSERT_EQ(minv_3x3(M), 0);
    double product[9];
    mmult(original, M, 3, 3, 3, product);
    expect_near(product, {1, 0, 0, 0, 1, 0, 0, 0, 1});
}

TEST(ImuVector, SingularMatricesLeaveOutputsUntouched) {
    // Determinant 1e-9, below epsilon.
    double M[9] = {1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e-3};
    const double b[3] = {1, 2, 3};
    double x[3] = {7, 8, 9};
    // The limit on the determinant is absolute, so even a scaled identity is refused when its
    // entries are small. M is used again for the solve, which relies on it being unchanged.
    EXPECT_EQ(minv_3x3(M), -1);
    EXPECT_EQ(M[0], 1e-3);
    EXPECT_EQ(M[4], 1e-3);
    EXPECT_EQ(solve_3x3(M, b, x), -1);
    expect_near(x, {7, 8, 9}, 0.0);
}

TEST(ImuVector, SolveUsesRowsOfTheMatrix) {
    // Symmetric positive definite: the ordinary solution of A x = b.
    const double S[9] = {4, 1, 0, 1, 3, 1, 0, 1, 2};
    const double xs[3] = {1, -2, 3};
    double b[3];
    mmult(S, xs, 3, 3, 1, b);
    double x[3];
    ASSERT_EQ(solve_3x3(S, b, x), 0);
    expect_near(x, {1, -2, 3}, 1e-12);

    // Non-symmetric: the solution of Aᵀ x = b.
    const double A[9] = {1, 2, 0, 0, 1, 0, 0, 0, 1};
    double At[9];
    mtrans(A, 3, 3, At);
    // This gives b = (1, 0, 3). Solving A x = b would return (1, 0, 3) again, so the expected (1,
    // -2, 3) tells the two conventions apart.
    mmult(At, xs, 3, 3, 1, b);
    ASSERT_EQ(solve_3x3(A, b, x), 0);
    expect_near(x, {1, -2, 3}, 1e-12);
}

TEST(ImuVector, EulerStep) {
    const double x[2] = {1.0, 2.0};
    const double dx[2] = {10.0, -10.0};
    double y[2];
    // y = x + step·dx: 1 + 0.1·10 = 2 and 2 - 0.1·10 = 1.
    vv_ode(x, dx, 2, y, 0.1);
    expect_near(y, {2.0, 1.0});
}
