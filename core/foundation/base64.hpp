#pragma once

#include <string>

namespace QTX::utility {

class base64 {
public:
    // Standard alphabet with "=" padding, no line breaks; empty data gives an empty text.
    static std::string encode(const std::string& data);
};

} // namespace QTX::utility
