/*
 * Writes a take as a text table in one of two layouts, chosen by data.stream: centre and Euler
 * angles per node, or the raw channels with a time column. Both open a table, select their nodes
 * from frame 0 and hand a header and a row callback to table::write, which owns the frame loop.
 * The selected nodes point into the table's frame map, which is refilled by each read, so the
 * callbacks see the current frame without a lookup. Opening must therefore come before selecting,
 * and the table must outlive the selection.
 */
#include "csv/csv_exporter.hpp"

#include "common/chunked_file.hpp"
#include "common/number_text.hpp"
#include "foundation/data_configurable.hpp"
#include "foundation/math_angle_unit.hpp"
#include "foundation/time_point.hpp"
#include "shared_data/plugin/plugin_base.hpp"
#include "takes/export/export_options.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace QTX::veltra::exporter {

namespace {

using sample = track::basic_data_node<double>;

// One line of the table being built: fields joined by the separator.
class line_writer {
public:
    // Borrows the buffer and starts with no field written, so the table makes a new writer for
    // each line.
    line_writer(std::string& out, char separator) : out_(out), separator_(separator) {}

    void next_field() {
        if (!first_) {
            out_ += separator_;
        }
        first_ = false;
    }
    // Both parts form one field with no separator between them: "A" and ".rotateX" give
    // "A.rotateX".
    void text(std::string_view a, std::string_view b = {}) {
        next_field();
        out_.append(a);
        out_.append(b);
    }
    void number(const number_text& numbers, double value) {
        next_field();
        numbers.append(out_, value);
    }
    // The first-field mark is not reset here, so a writer is good for one line only.
    void end() { out_ += '\n'; }

private:
    std::string& out_;
    char separator_;
    bool first_ = true;
};

// Owns nothing: values points into the table's frame map and node into the export data's node
// list.
struct selected_node {
    const sample* values;
    const exporter_data::node* node;
};

// What both layouts share: the refusals before anything is written, the options, the first frame,
// the time stamps and the row loop.
class table {
public:
    table(const exporter_data& data, take::reader_base* reader) : data_(data), reader_(reader) {}

    // Refuses a missing reader, an empty take or node list and a take whose frame map cannot be
    // made (no file); opens the file and reads frame 0.
    bool open() {
        // These tests run before the file is opened, so a refused export neither creates nor
        // empties it. The null test must stay first, as the later ones use the reader.
        if (reader_ == nullptr || reader_->num_sample() == 0 || data_.node_order.empty() ||
            !reader_->make_data_map(frame_)) {
            return false;
        }
        if (!out_.open(data_)) {
            return false;
        }
        const option_map& options = data_.options;
        // Replaces the placeholder formatter, so the precision asked for applies only after a
        // successful open.
        numbers_ = number_text(option_precision(options));
        header_ = option_on(options, "header", true);
        separator_ = option_on(options, "space", false) ? ' ' : ',';
        // The take's span covers the frames left out too.
        const std::uint64_t frames = data_.num_frame + data_.left_out.size();
        // More than one frame is needed, since the span is divided by the intervals between
        // frames. With 99 frames kept and 2 left out, a span of 1,000,000,000 ns is divided by
        // 100, giving 10,000,000 ns per frame.
        if (option_on(options, "timestamp", false) && data_.has_time && frames > 1) {
            start_ = format::systime_from_string(data_.start);
            const format::time_point end = format::systime_from_string(data_.end);
            period_ = (end - start_).count() / static_cast<std::int64_t>(frames - 1);
        }
        // A failed first read is not a refusal: it is remembered, and select then gives no nodes.
        first_frame_ = reader_->read_frame(0, frame_);
        return true;
    }

    // The nodes that take part, in list order: not skipped, with a sample on frame 0 that the
    // layout wants (`keep`). Their samples are the map's entries, which every read refills.
    template <typename Keep> std::vector<selected_node> select(Keep&& keep) const {
        std::vector<selected_node> nodes;
        if (!first_frame_) {
            return nodes;
        }
        for (const auto& node : data_.node_order) {
            if (!node || node->skip) {
                continue;
            }
            const auto found = frame_.find(node->key);
            // A node missing from frame 0 gets no columns, even if a later frame were to hold it,
            // because the selection is made once.
            if (found != frame_.end() && keep(found->second)) {
                nodes.push_back({&found->second, node.get()});
            }
        }
        return nodes;
    }

    // The period stays 0 unless open worked one out, so this also covers the option being off and
    // a take of a single frame. A span that is not positive gives no stamps either.
    bool has_timestamp() const { return period_ > 0 && data_.has_time; }
    const number_text& numbers() const { return numbers_; }
    line_writer line() { return line_writer(out_.text(), separator_); }

    // Writes the header line (when the options and the layout want one) and one row per frame
    // the reader hands out; `row(index, line)` adds the values of the take's frame `index` and
    // gives false to end the table before that row. True when every frame handed out has its row
    // and the file was written whole.
    template <typename Header, typename Row>
    bool write(bool with_header, bool stamped, Header&& head, Row&& row) {
        // The option and the layout must both want the header. The timestamp title goes last,
        // matching its place in the rows.
        if (header_ && with_header) {
            line_writer line = this->line();
            head(line);
            if (stamped) {
                line.text("timestamp");
            }
            line.end();
        }
        const std::uint64_t total = reader_->num_sample();
        const std::vector<std::uint64_t>& left_out = data_.left_out;
        std::size_t passed = 0;
        std::uint64_t written = 0;
        // Here i counts the reader's frames and index the take's own, so left_out must be
        // ascending. With left_out {1, 2}, the first row has index 0; the second starts at 1,
        // steps over 1 and 2, and gets index 3, while the reader is asked for its frame 1.
        for (std::uint64_t i = 0, index = 0;; ++i, ++index) {
            for (; passed < left_out.size() && left_out[passed] == index; ++passed) {
                ++index;
            }
            // Remembers where the row begins, so whatever a refusing callback has already added
            // can be cut off again.
            const std::size_t mark = out_.text().size();
            line_writer line = this->line();
            if (!row(index, line)) {
                out_.text().resize(mark);
                break;
            }
            // Stamps follow the take's index, so left-out frames leave a gap in time: at 10 ms per
            // frame, index 3 is stamped 30 ms after the start.
            if (stamped) {
                line.text(format::systime_to_string(
                    start_ + std::chrono::nanoseconds(period_ * static_cast<std::int64_t>(index))));
            }
            line.end();
            ++written;
            out_.line_done();
            // The count is tested before the read, so no frame past the last is asked for. A
            // successful read refills the samples the next row uses.
            if (written == total || !reader_->read_frame(i + 1, frame_)) {
                break;
            }
        }
        const bool whole = out_.finish();
        // A table ended early by its row callback or by a failed read is still flushed and closed,
        // but reports false.
        return written == total && whole;
    }

private:
    const exporter_data& data_;
    take::reader_base* reader_;
    take::frame_map frame_;
    chunked_file out_;
    number_text numbers_{0};
    bool header_ = true;
    char separator_ = ',';
    bool first_frame_ = false;
    format::time_point start_{};
    std::int64_t period_ = 0;
};

bool holds(const sample& s, std::uint32_t bit) {
    return (s.flags & bit) != 0;
}

// The values a node's sample gives in the skeleton layout.
std::size_t angle_width(const sample& s) {
    // Gives 0, 3 or 6. The orientation counts as three because this layout writes it as Euler
    // angles.
    return (holds(s, track::kChannelCenter) ? 3 : 0) + (holds(s, track::kChannelGq) ? 3 : 0);
}

} // namespace

int csv::get_plugin_api_version() const {
    return plugin::ApiVersion;
}

std::string csv::get_plugin_name() const {
    return "csv";
}

std::string csv::get_plugin_description() const {
    return "Comma Separated Value (CSV)";
}

// Nothing is gathered in the first step; the second works straight from the data and the reader.
bool csv::copy_take_to_state(const exporter_data&, std::unique_ptr<take::reader_base>&) {
    return true;
}

bool csv::write_state_to_file(const exporter_data& data,
                              std::unique_ptr<take::reader_base>& reader) {
    if (!reader) {
        return false;
    }
    return data.stream ? write_stream(data, reader) : write_angle(data, reader);
}

int csv::get_export_mode() const {
    return ModeNode | ModeStream;
}

// The values for header, space and timestamp match the fallbacks in table::open, so a change to
// one belongs in both.
std::string csv::get_export_options() const {
    return "header=1,precision=0,space=0,timestamp=0";
}

std::unique_ptr<exporter::base> csv::construct() const {
    return std::make_unique<csv>();
}

bool csv::write_angle(const exporter_data& data, std::unique_ptr<take::reader_base>& reader) {
    table out(data, reader.get());
    if (!out.open()) {
        return false;
    }
    const auto nodes = out.select([](const sample& s) { return angle_width(s) > 0; });
    // The width is fixed by frame 0 and is what later rows are measured against.
    std::size_t width = 0;
    for (const auto& n : nodes) {
        width += angle_width(*n.values);
    }
    // Without nodes a stamp would be the only field of a row, so it is dropped too.
    const bool stamped = out.has_timestamp() && !nodes.empty();
    const auto header = [&](line_writer& line) {
        for (const auto& n : nodes) {
            // The order and the conditions here must mirror those of the row callback, or titles
            // and values drift apart.
            if (holds(*n.values, track::kChannelCenter)) {
                for (const char* column : {".translateX", ".translateY", ".translateZ"}) {
                    line.text(n.node->id, column);
                }
            }
            if (holds(*n.values, track::kChannelGq)) {
                for (const char* column : {".rotateX", ".rotateY", ".rotateZ"}) {
                    line.text(n.node->id, column);
                }
            }
        }
    };
    const number_text& numbers = out.numbers();
    const auto row = [&](std::uint64_t, line_writer& line) {
        std::size_t count = 0;
        for (const auto& n : nodes) {
            count += angle_width(*n.values);
        }
        // A changed number of values would no longer fit the header, so the table ends. Two nodes
        // with six values each give 12; if one loses its orientation, the row counts 9 and is not
        // written.
        if (count != width) {
            return false;
        }
        for (const auto& n : nodes) {
            const sample& s = *n.values;
            if (holds(s, track::kChannelCenter)) {
                for (std::size_t k = 0; k < 3; ++k) {
                    line.number(numbers, s.values[track::kSlotCenterVector + k]);
                }
            }
            if (holds(s, track::kChannelGq)) {
                for (std::size_t k = 0; k < 3; ++k) {
                    // Only the angles are converted, from radians to degrees; the centre is
                    // written as stored.
                    line.number(numbers, s.values[track::kSlotEuler + k] * math::kDegreesPerRadian);
                }
            }
        }
        return true;
    };
    // Without a node there are no columns, so no header line either; the rows stay empty.
    return out.write(!nodes.empty(), stamped, header, row);
}

bool csv::write_stream(const exporter_data& data, std::unique_ptr<take::reader_base>& reader) {
    table out(data, reader.get());
    if (!out.open()) {
        return false;
    }
    // Adds the channels enabled on frame 0. Rows go by this set and not by the current flags, so
    // the columns stay the same for the whole table.
    struct stream_node : selected_node {
        track::data_configurable channels;
    };
    std::vector<stream_node> nodes;
    for (const auto& n :
         out.select([](const sample& s) { return (s.flags & track::kChannelsAll) != 0; })) {
        stream_node entry{n, {}};
        entry.channels.set_enabled(static_cast<int>(n.values->flags & track::kChannelsAll));
        nodes.push_back(std::move(entry));
    }
    const bool stamped = out.has_timestamp() && !nodes.empty();
    // Chooses between one time column at the front and a time column before each node's channels.
    const bool shared_time = data.has_time;
    const auto header = [&](line_writer& line) {
        if (nodes.empty()) {
            return;
        }
        if (shared_time) {
            line.text("time");
        }
        for (const auto& n : nodes) {
            // A lone node's titles go without its id, as in "time"; with several nodes the id and
            // a point come first, as in "A.time".
            const std::string prefix = nodes.size() > 1 ? n.node->id + "." : std::string();
            if (!shared_time) {
                line.text(prefix, "time");
            }
            for (const unsigned long index : n.channels.channel_index()) {
                line.text(prefix, n.channels.channel_name(index));
            }
        }
    };
    const number_text& numbers = out.numbers();
    const double time_step = data.time_step;
    const auto row = [&](std::uint64_t i, line_writer& line) {
        // Giving true keeps the loop going, so a take without usable nodes yields one empty row
        // per frame.
        if (nodes.empty()) {
            return true;
        }
        // This is the take's index, not the row number, so times skip over left-out frames: with a
        // step of 0.01, index 3 gives 0.03.
        const auto frame = static_cast<double>(i);
        if (shared_time) {
            line.number(numbers, time_step * frame);
        }
        for (const auto& n : nodes) {
            if (!shared_time) {
                line.number(numbers, n.node->time_step * frame);
            }
            // Walks the same channel list as the header, which keeps values under their titles.
            for (const unsigned long index : n.channels.channel_index()) {
                line.number(numbers, n.values->values[index]);
            }
        }
        return true;
    };
    // Without a node the header line is bare.
    return out.write(true, stamped, header, row);
}

} // namespace QTX::veltra::exporter
