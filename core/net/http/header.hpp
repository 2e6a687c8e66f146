#pragma once

#include <string>

namespace QTX::http::server {

// One header line of a request or a reply; the name keeps its case.
struct header {
    std::string name;
    std::string value;
};

} // namespace QTX::http::server
