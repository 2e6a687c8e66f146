// The second export step: the whole file, from the hierarchy of the first and the take's frames.
#include "bvh/bvh_exporter.hpp"
#include "common/chunked_file.hpp"
#include "common/number_text.hpp"
#include "foundation/math_angle_unit.hpp"
#include "foundation/math_euler.hpp"
#include "takes/export/export_options.hpp"

namespace QTX::veltra::exporter {

namespace {

using sample = track::basic_data_node<double>;
using quaternion = math::quaternion<double>;

// Found once per joint, so the frame loop needs no map lookup. Both pointers are borrowed, the
// node from joints and the sample from the frame map, so both must outlive the entries.
struct joint_entry {
    const exporter_data::node* node;
    // The joint's sample in the frame map, refilled by every read; null when the take has none.
    const sample* values;
    // What its orientation is taken relative to when the rest pose is prepended.
    quaternion rest;
};

// An orient that does not hold exactly four values falls back to the default quaternion instead of
// being read past its end.
quaternion rest_orientation(const exporter_data::node& node) {
    const auto& q = node.orient;
    return q.size() == 4 ? quaternion{q[0], q[1], q[2], q[3]} : quaternion{};
}

// Serves line after line on the same buffer. The held reference survives a flush because
// chunked_file clears its string in place.
class motion_line {
public:
    motion_line(std::string& out, const number_text& numbers,
                const std::array<std::uint64_t, 3>& axes, int order)
        : out_(out), numbers_(numbers), axes_(axes), order_(order) {}

    void value(double v) {
        if (!first_) {
            out_ += ' ';
        }
        first_ = false;
        numbers_.append(out_, v);
    }
    void position(const double* xyz) {
        for (std::size_t k = 0; k < 3; ++k) {
            value(xyz[k]);
        }
    }
    // Angles in radians indexed by axis, written in degrees in channel order.
    void angles(const std::array<double, 3>& by_axis) {
        // With axes {2, 1, 0} and by_axis {0, 0, pi/2}, the line gets 90 first and then two zeros:
        // Z, Y, X.
        for (const std::uint64_t axis : axes_) {
            value(by_axis[axis] * math::kDegreesPerRadian);
        }
    }
    void rotation(const quaternion& q) { angles(math::quaternion_to_euler(order_, q)); }
    void end() {
        out_.append(Endline);
        first_ = true;
    }

private:
    std::string& out_;
    const number_text& numbers_;
    const std::array<std::uint64_t, 3>& axes_;
    int order_;
    bool first_ = true;
};

} // namespace

bool bvh::write_state_to_file(const exporter_data& data,
                              std::unique_ptr<take::reader_base>& reader) {
    // The joints come from copy_take_to_state, which must have run first. These refusals come
    // before the file is opened, so they leave it untouched.
    if (!reader || joints.empty() || data.num_frame == 0) {
        return false;
    }
    chunked_file out;
    if (!out.open(data)) {
        return false;
    }
    const option_map& options = data.options;
    const bool prepend_rest = option_on(options, "prepend_rest", true);
    // By default the rest line is written only when the rest pose is prepended and the walk kept a
    // different number of joints than the node list holds, as when leaves became End Sites.
    const bool header =
        option_on(options, "header", prepend_rest && joints.size() != data.node_order.size());
    const number_text numbers(option_precision(options));
    const int order = data.euler.order;

    std::string& chunk = out.text();
    chunk.append("HIERARCHY").append(Endline).append(hierarchy);
    chunk.append("MOTION").append(Endline);
    // The count is promised before the frames are read: 100 frames with a rest line give 101. The
    // return value tells whether the promise was kept.
    chunk.append("Frames: ").append(std::to_string(data.num_frame + (header ? 1 : 0)));
    chunk.append(Endline).append("Frame Time: ");
    numbers.append(chunk, data.time_step);
    chunk.append(Endline);

    take::frame_map frame;
    // Frame 0 is read here because the loop below writes before it reads.
    if (!reader->make_data_map(frame) || !reader->read_frame(0, frame)) {
        out.flush();
        return false;
    }
    // Every joint of the hierarchy has its values in every line, so a line always matches the
    // CHANNELS the hierarchy declares; a joint the take holds no sample of stands still at zero.
    std::vector<joint_entry> entries;
    entries.reserve(joints.size());
    for (const auto& joint : joints) {
        const auto found = frame.find(joint->key);
        entries.push_back({joint.get(), found == frame.end() ? nullptr : &found->second,
                           prepend_rest ? rest_orientation(*joint) : quaternion{}});
    }

    motion_line line(chunk, numbers, rotation_axes, order);
    // The rest line has the same columns as a frame line: a root's translation, with 0 for a
    // missing component, then the rotation.
    if (header) {
        for (const auto& e : entries) {
            if (e.node->root) {
                const auto& t = e.node->translate;
                for (std::size_t k = 0; k < 3; ++k) {
                    line.value(k < t.size() ? t[k] : 0.0);
                }
            }
            line.rotation(rest_orientation(*e.node));
        }
        line.end();
    }

    static constexpr double kZero[3] = {0, 0, 0};
    std::uint64_t written = 0;
    for (std::uint64_t i = 0;; ++i) {
        for (const auto& e : entries) {
            if (e.values == nullptr) {
                if (e.node->root) {
                    line.position(kZero);
                }
                // Used here just to write three zeros for the rotation channels, so a root without
                // a sample gets six values and another joint three.
                line.position(kZero);
                continue;
            }
            const auto& v = e.values->values;
            if (e.node->root) {
                line.position(&v[track::kSlotCenterVector]);
            }
            if (prepend_rest) {
                const double* lq = &v[track::kSlotLq];
                const quaternion q{lq[0], lq[1], lq[2], lq[3]};
                // Turning only the vector part and keeping w leaves the rotation angle as it was
                // and moves its axis by the rest orientation, as rest * q * inverse(rest) does for
                // a unit rest.
                const auto turned = math::rotate(e.rest, math::vector<double>{q.x, q.y, q.z});
                line.rotation({q.w, turned.x, turned.y, turned.z});
            } else {
                const double* r = &v[track::kSlotEuler];
                line.angles({r[0], r[1], r[2]});
            }
        }
        line.end();
        ++written;
        out.line_done();
        // The count is tested first, so nothing is read past the last frame: with three frames,
        // the loop reads 1 and 2 and then stops.
        if (written == data.num_frame || !reader->read_frame(i + 1, frame)) {
            break;
        }
    }
    // Finishing comes before the count is compared, so a take that ends early still has its lines
    // written and the file closed, yet reports false.
    const bool whole = out.finish();
    return written == data.num_frame && whole;
}

} // namespace QTX::veltra::exporter
