#pragma once

#include "foundation/math_quaternion.hpp"
#include "foundation/math_vector.hpp"

#include <boost/numeric/ublas/matrix.hpp>
#include <cmath>

namespace QTX::math {

template <typename T> using matrix3 = boost::numeric::ublas::bounded_matrix<T, 3, 3>;

// Rz(v.z)·Ry(v.y)·Rx(v.x), angles in radians: applied to a column vector it turns about x
// first, then y, then z.
template <typename T> matrix3<T> euler_to_matrix(const vector<T>& v) {
    const T cx = std::cos(v.x), sx = std::sin(v.x);
    const T cy = std::cos(v.y), sy = std::sin(v.y);
    const T cz = std::cos(v.z), sz = std::sin(v.z);
    matrix3<T> m;
    m(0, 0) = cz * cy;
    m(0, 1) = cz * sy * sx - sz * cx;
    m(0, 2) = cz * sy * cx + sz * sx;
    m(1, 0) = sz * cy;
    m(1, 1) = sz * sy * sx + cz * cx;
    m(1, 2) = sz * sy * cx - cz * sx;
    m(2, 0) = -sy;
    m(2, 1) = cy * sx;
    m(2, 2) = cy * cx;
    return m;
}

// The quaternion of a rotation matrix, not normalised; its sign is whatever the branch gives.
// A negative trace takes the largest diagonal element (ties keep the lower index) so the
// square root stays well away from zero.
template <typename T> const quaternion<T> matrix_to_quaternion(const matrix3<T>& m) {
    const T trace = m(0, 0) + m(1, 1) + m(2, 2);
    if (trace >= T(0)) {
        const T s = std::sqrt(trace + T(1));
        return {s / T(2), (m(2, 1) - m(1, 2)) * T(0.5) / s, (m(0, 2) - m(2, 0)) * T(0.5) / s,
                (m(1, 0) - m(0, 1)) * T(0.5) / s};
    }
    std::size_t i = 0;
    if (m(1, 1) > m(0, 0)) {
        i = 1;
    }
    if (m(2, 2) > m(i, i)) {
        i = 2;
    }
    const std::size_t j = (i + 1) % 3;
    const std::size_t k = (j + 1) % 3;
    const T s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + T(1));
    T v[3];
    v[i] = s / T(2);
    v[j] = (m(j, i) + m(i, j)) * T(0.5) / s;
    v[k] = (m(k, i) + m(i, k)) * T(0.5) / s;
    return {(m(k, j) - m(j, k)) * T(0.5) / s, v[0], v[1], v[2]};
}

} // namespace QTX::math
