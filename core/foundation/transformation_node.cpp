/*
 * Derives a left and a right factor from the start orientation and applies them to each later one.
 * set_current uses what set_start stored, so set_start must run again after orient or
 * marker_offset changes in a mode that reads it.
 */
#include "foundation/transformation_node.hpp"

namespace QTX::track {

void transformation_node::set_start(const LocalMode& mode, const quaternion& s) {
    start = s;
    switch (mode) {
    case LocalDirect:
    case LocalPose:
        pre = quaternion{};
        post = quaternion{};
        break;
    case LocalStart:
        pre = quaternion{};
        // For a unit s, an incoming q equal to s yields orient.
        post = math::conj(s) * orient;
        break;
    case LocalStartBoth:
        pre = math::conj(s);
        post = math::conj(s) * orient * s;
        break;
    case LocalHeading: {
        const quaternion h = math::heading(s * math::conj(orient));
        pre = math::conj(h);
        post = math::conj(s) * orient * h;
        break;
    }
    case LocalMarker:
        pre = quaternion{};
        post = marker_offset;
        break;
    default:
        break;
    }
}

void transformation_node::set_current(const LocalMode& mode, const quaternion& q) {
    current = mode == LocalDirect ? q : pre * q * post;
}

} // namespace QTX::track
