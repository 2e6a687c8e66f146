#pragma once
#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace QTX::veltra::imu {

using ublas_vector = boost::numeric::ublas::vector<double>;
using ublas_matrix = boost::numeric::ublas::matrix<double>;
using ublas_permutation = boost::numeric::ublas::permutation_matrix<std::size_t>;

// The sign of the row permutation an LU factorisation recorded: -1 for an odd number of swaps.
double determinant_sign(const ublas_permutation& permutation);

// Inverts a square matrix in place through its LU factors with partial pivoting and reports its
// determinant. A singular matrix leaves det 0 and the matrix as it was.
template <typename T> bool invert_matrix(boost::numeric::ublas::matrix<T>& matrix, T& det) {
    using namespace boost::numeric::ublas;
    if (matrix.size1() != matrix.size2()) {
        return false;
    }
    try {
        boost::numeric::ublas::matrix<T> factor(matrix);
        permutation_matrix<std::size_t> permutation(factor.size1());
        if (lu_factorize(factor, permutation) != 0) {
            det = 0;
            return false;
        }
        det = 1;
        for (std::size_t i = 0; i < factor.size1(); ++i) {
            det *= factor(i, i);
        }
        det *= static_cast<T>(determinant_sign(permutation));
        matrix.assign(identity_matrix<T>(factor.size1()));
        lu_substitute(factor, permutation, matrix);
        return true;
    } catch (const std::exception&) {
        // uBLAS's own consistency checks throw on badly conditioned input.
        det = 0;
        return false;
    }
}

// Fits a per-axis offset and scale to the raw samples of one three-axis sensor, so that the
// calibrated samples lie on a sphere whose radius is the length of a reference vector (local
// gravity for the accelerometer). A linear fit of an axis-aligned ellipsoid gives the start;
// Gauss-Newton iterations refine it.
class calibrate {
public:
    explicit calibrate(const std::vector<double>& reference_vector);

    // Fits the triple at 3*selector .. 3*selector+2 of every sample (selector 0: accelerometer,
    // other: magnetometer). Returns the iterations used, or 0 when the fit failed; only on success
    // is result set to (x offset, x scale, y offset, y scale, z offset, z scale).
    std::uint64_t apply(const std::vector<std::vector<std::int16_t>>& samples,
                        const std::uint64_t& selector, std::vector<double>& result,
                        double tolerance, std::uint64_t hardware_version) const;

    // The linear start of the fit for an n x 3 matrix of scaled samples; empty when there is
    // nothing to fit.
    ublas_vector initial_condition(const ublas_matrix& rows) const;

    // The Jacobian row of one sample v (3 values, not normalised) for the parameters p.
    ublas_vector form_row(const ublas_vector& v, const ublas_vector& p) const;

    // The least-squares step delta = (J'J)^-1 J'r.
    bool solve_step(const ublas_matrix& J, const ublas_vector& r, ublas_vector& delta) const;

    std::vector<double> reference;
    double norm = 0;
};

} // namespace QTX::veltra::imu
