#include "foundation/log_document.hpp"

#include "foundation/log_entry.hpp"
#include "foundation/regular_file.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace QTX::log {

namespace {

// What a log file of each format begins with: its empty document without the closing text,
// which every entry is written before.
std::array<std::string, 2> log_heads() {
    std::ostringstream json;
    log_entry::init_json(json);
    std::ostringstream xml;
    log_entry::init_xml(xml);
    std::string json_head = json.str();
    json_head.resize(json_head.size() - detail::json_log_tail.size());
    std::string xml_head = xml.str();
    xml_head.resize(xml_head.size() - detail::xml_log_tail.size());
    return {json_head, xml_head};
}

} // namespace

bool holds_other_than_log(const std::string& path) {
    std::string ignored;
    const int fd = ::QTX::veltra::open_regular_file(path, ignored);
    if (fd < 0) {
        return false;
    }
    static const std::array<std::string, 2> heads = log_heads();
    std::string start(std::max(heads[0].size(), heads[1].size()), '\0');
    const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    start.resize(static_cast<std::size_t>(got));
    for (const std::string& head : heads) {
        // A head cut short (the disk filled while it was written) is a log's too.
        if (std::string_view(start).substr(0, head.size()) ==
            std::string_view(head).substr(0, start.size())) {
            return false;
        }
    }
    return true;
}

} // namespace QTX::log
