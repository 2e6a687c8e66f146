/*
 * Fits an offset and a scale per axis so that the corrected samples of a three-axis sensor all
 * have the length of a reference vector. apply picks one triple out of each sample, drops
 * duplicates and scales the counts; initial_condition then gets a start from a linear ellipsoid
 * fit, and Gauss-Newton steps refine it. Both stages solve their least-squares problem with
 * solve_step. Nothing in the object changes during a fit, and the caller's result is written only
 * on convergence.
 */
#include "devices/calibration/imu_calibrate.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace QTX::veltra::imu {

namespace {

namespace ublas = boost::numeric::ublas;

// The order is offset and scale of x, then of y, then of z: axis j has its offset at 2j and its
// scale at 2j + 1.
constexpr std::size_t kParameters = 6;
constexpr double kSmallestTolerance = 1e-8;
constexpr double kEpsilon = 2.220446049250313e-15;

// Raw counts to the units of the fit, by hardware generation.
constexpr double k12Bit = 1 / 2047.5;
constexpr double k15Bit = 1 / 16383.5;
constexpr double k16Bit = 1 / 32767.5;

// A count becomes count * factor + shift. With the unsigned 12-bit scaling, 0 maps to -1 and 4095
// to 4095 / 2047.5 - 1 = 1.
struct raw_scaling {
    double factor;
    double shift;
    std::uint64_t iteration_limit;
};

raw_scaling scaling_for(std::uint64_t hardware_version, bool accelerometer) {
    const std::uint64_t limit = accelerometer ? 200 : 100;
    if (hardware_version <= 9) {
        // Unsigned 12-bit counts onto -1 .. 1.
        return {k12Bit, -1, 100};
    }
    if (hardware_version <= 11) {
        return {accelerometer ? k15Bit : k12Bit, 0, limit};
    }
    if (hardware_version == 12) {
        return {accelerometer ? k15Bit : k16Bit, 0, limit};
    }
    if (hardware_version <= 14) {
        return {accelerometer ? k16Bit : k12Bit, 0, limit};
    }
    return {k16Bit, 0, limit};
}

// Packs a triple into 48 bits, so different triples never share a key. Each value passes through
// uint16_t first, as a sign-extended negative would overwrite the fields above it: (-1, 0, 1)
// gives 0xFFFF00000001.
std::uint64_t triple_key(std::int16_t x, std::int16_t y, std::int16_t z) {
    auto bits = [](std::int16_t v) { return std::uint64_t{static_cast<std::uint16_t>(v)}; };
    return bits(x) << 32 | bits(y) << 16 | bits(z);
}

bool all_finite(const ublas_matrix& m) {
    return std::all_of(m.data().begin(), m.data().end(), [](double v) { return std::isfinite(v); });
}

} // namespace

// Counts the entries that differ from their index, which is right for a list of row swaps as
// uBLAS's LU factorisation records it. The swaps (1, 2, 2) give +1; for a list of final positions
// the count would not be the parity.
double determinant_sign(const ublas_permutation& permutation) {
    double sign = 1;
    for (std::size_t i = 0; i < permutation.size(); ++i) {
        if (permutation(i) != i) {
            sign = -sign;
        }
    }
    return sign;
}

// The norm is the Euclidean length of the reference, 5 for (0, 3, 4). An empty or zero vector
// gives 0, which initial_condition refuses.
calibrate::calibrate(const std::vector<double>& reference_vector) : reference(reference_vector) {
    double sum = 0;
    for (const double v : reference) {
        sum += v * v;
    }
    norm = sum > 0 ? std::sqrt(sum) : 0;
}

// Returns the number of steps taken, counted from 1, so 0 can stand for every failure. Selector 0
// chooses the accelerometer scaling as well as the first triple.
std::uint64_t calibrate::apply(const std::vector<std::vector<std::int16_t>>& samples,
                               const std::uint64_t& selector, std::vector<double>& result,
                               double tolerance, std::uint64_t hardware_version) const {
    // Written as a negation so that a NaN tolerance is raised to the minimum too.
    if (!(tolerance >= kSmallestTolerance)) {
        tolerance = kSmallestTolerance;
    }
    if (samples.empty()) {
        return 0;
    }
    const raw_scaling scaling = scaling_for(hardware_version, selector == 0);

    // How often a triple occurs does not matter to the fit: keep each once.
    std::unordered_set<std::uint64_t> seen;
    std::vector<const std::int16_t*> distinct;
    for (const auto& sample : samples) {
        // A sample of 8 values holds triples 0 and 1; for selector 2, 8 / 3 = 2 is not enough and
        // it is skipped.
        if (sample.size() / 3 <= selector) {
            continue; // too short to hold the selected triple
        }
        const std::int16_t* triple = sample.data() + 3 * selector;
        if (seen.insert(triple_key(triple[0], triple[1], triple[2])).second) {
            // The pointers lead into the caller's samples, which must stay unchanged until the
            // rows are filled below.
            distinct.push_back(triple);
        }
    }
    if (distinct.empty()) {
        return 0;
    }
    const std::size_t n = distinct.size();
    ublas_matrix rows(n, 3);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            rows(i, j) = distinct[i][j] * scaling.factor + scaling.shift;
        }
    }

    ublas_vector p = initial_condition(rows);
    if (p.empty()) {
        return 0;
    }
    ublas_matrix J(n, kParameters);
    ublas_vector r(n);
    ublas_vector v(3);
    ublas_vector delta(kParameters);
    for (std::uint64_t k = 1;; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            double length_sq = 0;
            for (std::size_t j = 0; j < 3; ++j) {
                v(j) = rows(i, j);
                const double q = (v(j) - p(2 * j)) / p(2 * j + 1);
                length_sq += q * q;
            }
            r(i) = std::sqrt(length_sq) - norm;
            // The derivatives are those of the sample itself, not of its normalised form.
            ublas::row(J, i) = form_row(v, p);
        }
        if (!solve_step(J, r, delta)) {
            return 0;
        }
        // form_row gives the derivatives with their sign reversed, so the step is added. The test
        // comes after the update, so the returned parameters include the last step.
        p += delta;
        if (ublas::norm_2(delta) < tolerance) {
            result.assign(p.begin(), p.end());
            return k;
        }
        if (k >= scaling.iteration_limit) {
            return 0;
        }
    }
}

ublas_vector calibrate::initial_condition(const ublas_matrix& rows) const {
    const std::size_t n = rows.size1();
    if (n == 0 || rows.size2() != 3 || std::fabs(norm) <= kEpsilon) {
        return {};
    }
    // Linear fit of x^2 + A y^2 + B z^2 - 2a x - 2b y - 2d z + e = 0.
    ublas_matrix M(n, kParameters);
    ublas_vector rhs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = rows(i, 0);
        const double y = rows(i, 1);
        const double z = rows(i, 2);
        M(i, 0) = -2 * x;
        M(i, 1) = -2 * y;
        M(i, 2) = -2 * z;
        M(i, 3) = y * y;
        M(i, 4) = z * z;
        M(i, 5) = 1;
        rhs(i) = -x * x;
    }
    // A failed solve leaves s zero; the non-finite start that follows fails the first iteration.
    ublas_vector s(kParameters);
    solve_step(M, rhs, s);

    const double x0 = s(0);
    const double y0 = s(1) / s(3);
    const double z0 = s(2) / s(4);
    // Completing the squares leaves (x - x0)^2 + A (y - y0)^2 + B (z - z0)^2 = -w. With -w = 4, A
    // = 4 and norm 1, the x scale is 2 and the y scale is 1. A negative A or B yields a zero
    // scale, which the first iteration rejects.
    const double w = s(5) - (s(4) * z0 * z0 + x0 * x0 + s(3) * y0 * y0);
    const double r2 = std::fabs(w);
    const double c2 = norm * norm;
    auto root_or_zero = [](double quotient) { return quotient > 0 ? std::sqrt(quotient) : 0.0; };

    ublas_vector p(kParameters);
    p(0) = x0;
    p(1) = root_or_zero(r2 / c2);
    p(2) = y0;
    p(3) = root_or_zero(r2 / (c2 * s(3)));
    p(4) = z0;
    p(5) = root_or_zero(r2 / (c2 * s(4)));
    return p;
}

// Uses norm where the exact derivative has the current length; the two agree once the residual is
// 0. For d = 1, scale 2 and norm 1 the pair is 1/4 and 1/8.
ublas_vector calibrate::form_row(const ublas_vector& v, const ublas_vector& p) const {
    ublas_vector row(kParameters);
    for (std::size_t i = 0; i < 3; ++i) {
        const double offset = p(2 * i);
        const double scale = p(2 * i + 1);
        const double d = v(i) - offset;
        row(2 * i) = d / (norm * scale * scale);
        const double cube = norm * scale * scale * scale;
        // A scale that is not positive has no root: the row becomes non-finite and the step
        // that uses it fails.
        const double root = cube > 0 ? std::sqrt(cube) : 0.0;
        row(2 * i + 1) =
            root > 0 ? (d / root) * (d / root) : std::numeric_limits<double>::infinity();
    }
    return row;
}

// Finds the delta that minimises |J delta - r| through the normal equations, whose matrix is 6 by
// 6 for any number of rows. On failure delta is all zeros.
bool calibrate::solve_step(const ublas_matrix& J, const ublas_vector& r,
                           ublas_vector& delta) const {
    delta.resize(kParameters, false);
    std::fill(delta.begin(), delta.end(), 0.0);
    if (J.size2() != kParameters || J.size1() != r.size()) {
        return false;
    }
    ublas_matrix A = ublas::prod(ublas::trans(J), J);
    if (!all_finite(A)) {
        return false;
    }
    double det = 0;
    // The negated comparison also rejects a NaN determinant. The threshold is absolute, and the
    // determinant grows with the scale of the rows and their number, so changing the scaling moves
    // the point at which a fit is refused.
    if (!invert_matrix(A, det) || !(std::fabs(det) > kEpsilon) || !std::isfinite(det)) {
        return false;
    }
    const ublas_vector g = ublas::prod(ublas::trans(J), r);
    // A holds its own inverse by now.
    delta = ublas::prod(A, g);
    return true;
}

} // namespace QTX::veltra::imu
