#pragma once

#include "foundation/math_vector.hpp"

#include <cmath>

namespace QTX::math {

// A rotation quaternion stored scalar first (w, x, y, z); the identity when default-made.
template <typename T> struct quaternion {
    T w = T(1);
    T x = T(0);
    T y = T(0);
    T z = T(0);

    bool operator==(const quaternion&) const = default;
};

// Hamilton product p·q: applying the result rotates by q first, then by p.
template <typename T> quaternion<T> operator*(const quaternion<T>& p, const quaternion<T>& q) {
    return {p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z,
            p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y,
            p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x,
            p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w};
}

template <typename T> quaternion<T> conj(const quaternion<T>& q) {
    return {q.w, -q.x, -q.y, -q.z};
}

// The vector part of q·(0, v)·conj(q).
template <typename T> vector<T> rotate(const quaternion<T>& q, const vector<T>& v) {
    const auto r = q * quaternion<T>{T(0), v.x, v.y, v.z} * conj(q);
    return {r.x, r.y, r.z};
}

// Below this length a heading has no defined direction and reads as the identity.
inline constexpr double kHeadingEpsilon = 2.220446049250313e-15;

// The rotation of q about the y axis alone: (w, 0, y, 0) normalised.
template <typename T> quaternion<T> heading(const quaternion<T>& q) {
    const T sum = q.w * q.w + q.y * q.y;
    if (!(sum > T(0))) {
        return {};
    }
    const T length = std::sqrt(sum);
    if (!(length > T(kHeadingEpsilon))) {
        return {};
    }
    return {q.w / length, T(0), q.y / length, T(0)};
}

} // namespace QTX::math
