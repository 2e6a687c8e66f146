#pragma once

namespace QTX::math {

// A 3-vector (x, y, z); zero when default-made.
template <typename T> struct vector {
    T x = T(0);
    T y = T(0);
    T z = T(0);

    bool operator==(const vector&) const = default;
};

template <typename T> vector<T> operator+(const vector<T>& a, const vector<T>& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

} // namespace QTX::math
