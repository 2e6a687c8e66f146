/*
 * Reads take information documents, JSON or legacy XML, into a record and writes records back as
 * JSON. Both load calls pass the text to load_string, where the parser tells which form it is and
 * the matching reader fills a fresh record through the small read helpers. A missing optional
 * member leaves its field alone, while an unusable number or file path throws `refused`, which
 * read_guarded turns into false for the whole document. Saving prints the record through lua_take
 * and writes it by way of the take's folder, as take_held_files reaches it.
 */
#include "takes/info/take_info_io.hpp"

#include "foundation/data_configurable.hpp"
#include "foundation/data_node.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/ptree_parse.hpp"
#include "foundation/quote.hpp"
#include "foundation/whole_file.hpp"
#include "takes/info/lua_take.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_held_files.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace QTX::veltra::take {

namespace {

// Information documents are small; anything larger is not one.
constexpr std::uintmax_t kMaxDocumentSize = 16u << 20;
// The oldest versions each form is read from.
constexpr std::uint64_t kFirstJsonVersion = 3;
constexpr std::uint64_t kFirstXmlVersion = 2;
// Legacy mode bits and the flags they set.
constexpr std::uint32_t kLegacyCompressed = 0x1;
// Differs from the flag it sets: the legacy bit 0x20 becomes FlagTracking, 0x2.
constexpr std::uint32_t kLegacyTracking = 0x20;
constexpr const char* kLegacyStreamPath = "stream/Stream";

// A value that is present but cannot be taken; ends the reading of the whole document.
struct refused {};

std::string trimmed(const std::string& text) {
    // Blank text gives an empty string, which the number parsers refuse. For " 42\n" the first
    // kept position is 1 and the last 2, so two characters remain.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

template <typename T> T parse_number(const std::string& raw) {
    const std::string text = trimmed(raw);
    T value{};
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value);
    // The number must use up the whole text: "12x" stops before the end and is refused, as is a
    // value too large for T. from_chars ignores the locale, so a decimal comma is never accepted.
    if (text.empty() || ec != std::errc() || end != last) {
        throw refused{};
    }
    return value;
}

// Unsigned fields take digits only: a sign would wrap round to a huge count.
std::uint64_t parse_count(const std::string& raw) {
    const std::string text = trimmed(raw);
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        throw refused{};
    }
    return parse_number<std::uint64_t>(text);
}

// A 32-bit word as the writer prints it (signed) or as an unsigned value of the same bits.
int parse_word(const std::string& raw) {
    // Parsed in 64 bits so that both spellings fit before the range check: -1 and 4294967295 both
    // end as -1, while 4294967296 is refused.
    const auto value = parse_number<std::int64_t>(raw);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::uint32_t>::max()) {
        throw refused{};
    }
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

// The writer prints a number that is not finite as null, so null reads back as one.
double parse_real(const std::string& raw) {
    if (trimmed(raw) == "null") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return parse_number<double>(raw);
}

// The separator is a null character, so a dot in a key would not be taken as a step to a deeper
// level. The pointer leads into the tree and is valid only as long as the tree is.
const pt::ptree* child(const pt::ptree& tree, const char* key) {
    const auto found = tree.get_child_optional(pt::ptree::path_type(key, '\0'));
    return found ? &*found : nullptr;
}

void read_text(const pt::ptree& tree, const char* key, std::string& field) {
    if (const pt::ptree* c = child(tree, key)) {
        field = c->data();
    }
}

// The parser throws before the assignment, so a refused value never reaches the field.
template <typename T, typename Parse>
void read_value(const pt::ptree& tree, const char* key, T& field, Parse parse) {
    if (const pt::ptree* c = child(tree, key)) {
        field = static_cast<T>(parse(c->data()));
    }
}

void read_time(const pt::ptree& tree, const char* key, format::time_point& field) {
    if (const pt::ptree* c = child(tree, key)) {
        field = from_string(c->data());
    }
}

// Exactly three numbers, or the field stays as it is.
void read_triple(const pt::ptree& tree, const char* key, std::array<double, 3>& field) {
    std::vector<double> values;
    const pt::ptree* c = child(tree, key);
    // Unlike a bad number, a triple that ptree_to_list does not accept is passed over and the rest
    // of the document is still read.
    if (c != nullptr && ptree_to_list(*c, values, 3)) {
        std::copy(values.begin(), values.end(), field.begin());
    }
}

// The take's files lie in its folder: a path that is absolute or climbs out of it is refused.
bool stays_inside(const fs::path& path) {
    // Judged on the text alone, without looking at the disk: "sub/data.vStream" passes,
    // "/data.vStream" does not, and "a/../b" is refused even though it ends up inside. An empty
    // path passes.
    if (path.has_root_name() || path.has_root_directory()) {
        return false;
    }
    for (const fs::path& part : path) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

void read_file_name(const pt::ptree& tree, const char* key, fs::path& field) {
    if (const pt::ptree* c = child(tree, key)) {
        field = c->data();
        if (!stays_inside(field)) {
            throw refused{};
        }
    }
}

// None of these members is required; an absent one keeps the value `out` came with.
void read_json_fields(const pt::ptree& tree, info& out) {
    read_text(tree, "uuid", out.uuid);
    read_text(tree, "name", out.name);
    read_text(tree, "description", out.description);
    read_text(tree, "timecode", out.timecode);
    read_time(tree, "start", out.start);
    read_time(tree, "end", out.end);
    read_value(tree, "start_time", out.start_time, parse_real);
    read_value(tree, "end_time", out.end_time, parse_real);
    read_value(tree, "time_step", out.time_step, parse_real);
    read_triple(tree, "location", out.location);
    read_triple(tree, "geomagnetic", out.geomagnetic);
    read_value(tree, "num_node", out.num_node, parse_count);
    read_value(tree, "num_frame", out.num_frame, parse_count);
    read_value(tree, "frame_stride", out.frame_stride, parse_count);
    read_value(tree, "channel_mask", out.channel_mask, parse_word);
    read_value(tree, "flags", out.flags, parse_word);
    // Not held to stays_inside, since the take's folder may be named from the root; load_string
    // refuses climbing parts afterwards.
    if (const pt::ptree* c = child(tree, "working")) {
        out.working = c->data();
    }
    read_file_name(tree, "stream_path", out.stream_path);
    read_file_name(tree, "configuration_path", out.configuration_path);
    read_file_name(tree, "info_path", out.info_path);
}

// Only the type and the key are required. A bad key or mask throws instead of returning false, so
// calls need read_guarded around them.
bool read_json_channel(const pt::ptree& tree, info::channel& out) {
    const pt::ptree* type = child(tree, "type");
    const pt::ptree* key = child(tree, "key");
    if (type == nullptr || type->data() != "take_channel" || key == nullptr) {
        return false;
    }
    out.key = parse_count(key->data());
    read_text(tree, "id", out.id);
    read_text(tree, "name", out.name);
    read_text(tree, "source", out.source);
    read_text(tree, "uuid", out.uuid);
    read_value(tree, "channel_mask", out.channel_mask, parse_word);
    return true;
}

bool read_json(const pt::ptree& tree, info& out) {
    const pt::ptree* type = child(tree, "type");
    const pt::ptree* version = child(tree, "version");
    if (type == nullptr || type->data() != Default::TypeName || version == nullptr) {
        return false;
    }
    out.version = parse_count(version->data());
    // The version is judged before the other fields are read, so an older document is turned away
    // whatever else it holds.
    if (out.version < kFirstJsonVersion) {
        return false;
    }
    read_json_fields(tree, out);
    const pt::ptree* items = child(tree, "items");
    // An empty list is refused here, which is why save will not write a record without channels.
    if (items == nullptr || items->empty()) {
        return false;
    }
    for (const auto& [key, element] : *items) {
        info::channel channel;
        // A property tree stores array elements under empty keys, so a named member means that
        // items is an object and not an array.
        if (!key.empty() || !read_json_channel(element, channel)) {
            return false;
        }
        out.items.push_back(std::move(channel));
    }
    // A count that is given must match the list: 3 with two channels is refused. An absent count
    // or 0 claims nothing.
    return out.num_node == 0 || out.num_node == out.items.size();
}

bool read_xml_user(const pt::ptree& user, info& out) {
    if (const pt::ptree* definition = child(user, "definition")) {
        track::data_configurable selection;
        // If the definition is empty or not accepted, the mask is left for read_xml to settle.
        if (!definition->data().empty() && selection.set_enabled(definition->data())) {
            out.channel_mask = selection.channel_mask();
        }
    }
    const pt::ptree* channel = child(user, "channel");
    const pt::ptree* stream = channel != nullptr ? child(*channel, "stream") : nullptr;
    // Once a user part is there its stream entry is required, though each member inside it may be
    // absent.
    if (stream == nullptr) {
        return false;
    }
    read_value(*stream, "start", out.start_time, parse_real);
    read_value(*stream, "end", out.end_time, parse_real);
    read_value(*stream, "sample", out.num_frame, parse_count);
    out.stream_path.clear();
    if (const pt::ptree* folder = child(*stream, "path")) {
        out.stream_path = folder->data();
    }
    if (const pt::ptree* file = child(*stream, "filename")) {
        // Joining "stream" and "Stream" gives "stream/Stream". A file name that starts at the root
        // would replace the folder in the join, so the check below is made on the joined path.
        // With neither part the path stays empty and read_xml puts in the legacy one.
        out.stream_path /= file->data();
    }
    if (!stays_inside(out.stream_path)) {
        throw refused{};
    }
    return true;
}

// The version and the channel list are required and the user part is optional. The defaults at the
// end must come after both, because they fill only what those parts left at zero or empty.
bool read_xml(const pt::ptree& tree, info& out) {
    const pt::ptree* take = child(tree, Default::TypeName);
    const pt::ptree* version = take != nullptr ? child(*take, "version") : nullptr;
    if (version == nullptr) {
        return false;
    }
    out.version = parse_count(version->data());
    if (out.version < kFirstXmlVersion) {
        return false;
    }
    read_text(*take, "uuid", out.uuid);
    read_text(*take, "name", out.name);
    read_text(*take, "description", out.description);
    read_time(*take, "start", out.start);
    read_time(*take, "end", out.end);
    read_triple(*take, "location", out.location);
    read_triple(*take, "geomagnetic", out.geomagnetic);
    read_file_name(*take, "configuration_path", out.configuration_path);
    if (const pt::ptree* mode = child(*take, "mode")) {
        // Only the two known bits are carried over: a mode of 33, 0x21, gives both flags, 0x3, and
        // other bits are dropped.
        const auto bits = static_cast<std::uint32_t>(parse_word(mode->data()));
        out.flags = ((bits & kLegacyCompressed) != 0 ? info::FlagCompressed : 0) |
                    ((bits & kLegacyTracking) != 0 ? info::FlagTracking : 0);
    }
    if (const pt::ptree* user = child(*take, "user");
        user != nullptr && !read_xml_user(*user, out)) {
        return false;
    }
    const pt::ptree* list = child(*take, "channel_list");
    if (list == nullptr) {
        return false;
    }
    for (const auto& [key, item] : *list) {
        info::channel channel;
        if (key != "item" || !ptree_xml_to_channel(item, channel)) {
            return false;
        }
        out.items.push_back(std::move(channel));
    }
    // This form's node count is not read from the document, so a fresh record takes the length of
    // the list.
    if (out.num_node == 0) {
        out.num_node = out.items.size();
    }
    // A mask already set from the user's definition is kept; kChannelsAll is the last resort.
    if (out.channel_mask == 0) {
        for (const auto& channel : out.items) {
            out.channel_mask |= channel.channel_mask;
        }
        if (out.channel_mask == 0) {
            out.channel_mask = static_cast<int>(track::kChannelsAll);
        }
    }
    if (out.stream_path.empty()) {
        out.stream_path = kLegacyStreamPath;
    }
    return true;
}

// Lets the readers give up from any depth with a throw. Only refusals and the property tree's own
// errors become false; anything else, such as running out of memory, passes through to the caller.
template <typename Read> bool read_guarded(Read read) {
    try {
        return read();
    } catch (const refused&) {
        return false;
    } catch (const pt::ptree_error&) {
        return false;
    }
}

} // namespace

// On false `out` may be partly filled, and channels are appended to those it already has, so pass
// a fresh record, as load_string does.
bool ptree_json_to_info(const pt::ptree& tree, info& out) {
    return read_guarded([&] { return read_json(tree, out); });
}

bool ptree_xml_to_info(const pt::ptree& tree, info& out) {
    return read_guarded([&] { return read_xml(tree, out); });
}

bool ptree_json_to_channel(const pt::ptree& tree, info::channel& out) {
    return read_guarded([&] { return read_json_channel(tree, out); });
}

// The item is a pair: `first` holds the key and `second` the channel's texts. The mask and uuid
// are not touched. The guard here means that a bad key reaches read_xml as false, not as a throw.
bool ptree_xml_to_channel(const pt::ptree& tree, info::channel& out) {
    const pt::ptree* first = child(tree, "first");
    const pt::ptree* second = child(tree, "second");
    if (first == nullptr || second == nullptr) {
        return false;
    }
    return read_guarded([&] {
        out.key = parse_count(first->data());
        read_text(*second, "id", out.id);
        read_text(*second, "name", out.name);
        read_text(*second, "source", out.source);
        return true;
    });
}

bool info::load_string(const std::string& text) {
    pt::ptree tree;
    bool is_xml = false;
    if (!buffer_parse_ptree(text, tree, is_xml)) {
        return false;
    }
    // Reading into a separate record keeps this one unchanged on every refusal. The final move
    // replaces all fields, so a folder held before, the configuration text and any old channels
    // are gone after a successful read.
    info fresh;
    if (!(is_xml ? ptree_xml_to_info(tree, fresh) : ptree_json_to_info(tree, fresh))) {
        return false;
    }
    // initialize sets the name to the folder's relative path, ending in a number such as 0007, so
    // the name can stand in for a missing folder. It then passes through the same check for
    // climbing parts.
    if (fresh.working.empty()) {
        fresh.working = fresh.name;
    }
    // The folder may be named from the root or relative to the take root, but never by climbing.
    for (const fs::path& part : fresh.working) {
        if (part == "..") {
            return false;
        }
    }
    if (fresh.info_path.empty()) {
        fresh.info_path = Default::TakeFileName;
    }
    *this = std::move(fresh);
    return true;
}

bool info::load(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    std::string text;
    // The size is tested before the text is read, so an oversized file is never brought into
    // memory. Exactly 16 MiB, 16777216 bytes, is still accepted.
    if (ec || size > kMaxDocumentSize || !file_to_string(path, text) || !load_string(text)) {
        return false;
    }
    // Done after load_string, which overwrites these fields: where the file was found wins over
    // what the document says, so a take folder that was moved still loads with its present place.
    if (path.has_parent_path()) {
        working = path.parent_path();
    }
    if (path.has_filename()) {
        info_path = path.filename();
    }
    return true;
}

bool info::load(const held_name& file, const fs::path& path) {
    std::string text;
    std::string why;
    // The facts come from the walk, so a name where nothing stood is refused before any read.
    if (!file.facts || static_cast<std::uintmax_t>(file.facts->st_size) > kMaxDocumentSize ||
        !file_to_string(file, text, why) || !load_string(text)) {
        return false;
    }
    // The record gets a descriptor of its own, independent of how long `file` lives. It is set
    // only after load_string, whose move would otherwise replace it with the fresh record's empty
    // pointer.
    open_descriptor held = file.folder.duplicate();
    if (!held.is_open()) {
        return false;
    }
    folder = std::make_shared<const open_descriptor>(std::move(held));
    if (path.has_parent_path()) {
        working = path.parent_path();
    }
    if (path.has_filename()) {
        info_path = path.filename();
    }
    return true;
}

bool info::save() {
    if (info_path.empty()) {
        info_path = Default::TakeFileName;
    }
    // Used for the log lines and the names kept afterwards; the write itself goes through
    // reach_file and the take's folder.
    const fs::path path = working / info_path;
    if (items.empty()) {
        log::log_line(log::log_entry::warn, "failed to save take file without channels, ",
                      basic_quote<fs::path>(path));
        return false;
    }
    // The file is JSON, whose reader refuses versions below its first: a record read from the
    // legacy XML form or rebuilt from an old stream is saved as that version, or the take could
    // never be loaded again.
    lua_take document(*this);
    // A version of 2 is written as 3, while 5 stays 5.
    document.version = std::max<unsigned long>(document.version, kFirstJsonVersion);
    // The whole text is built in memory first, so nothing is written until the document is
    // complete.
    std::ostringstream text;
    text << document;
    std::string why;
    const auto file = reach_file(*this, info_path, why);
    if (!file || !string_to_file(*file, text.str(), why)) {
        log::log_line(log::log_entry::warn, "failed to save take file, ",
                      basic_quote<fs::path>(path), ", ", why);
        return false;
    }
    // The raised version enters the record only once the file is written; after a failed write it
    // keeps its old number.
    version = document.version;
    if (path.has_parent_path()) {
        working = path.parent_path();
    }
    if (path.has_filename()) {
        info_path = path.filename();
    }
    return true;
}

} // namespace QTX::veltra::take
