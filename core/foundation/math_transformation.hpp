#pragma once

#include "foundation/math_quaternion.hpp"
#include "foundation/math_vector.hpp"

namespace QTX::math {

// A rigid transform: rotation then translation; the identity when default-made.
template <typename T> struct transformation {
    quaternion<T> rotation;
    vector<T> translation;

    bool operator==(const transformation&) const = default;
};

} // namespace QTX::math
