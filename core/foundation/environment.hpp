#pragma once

#include <string>

namespace QTX::utility {

// Process environment variables.
class environment {
public:
    // False (out unchanged) when the variable is not set; its value, possibly empty, otherwise.
    static bool read(const std::string& name, std::string& out);
    // Sets the variable unless it is already set (the value given before start-up wins, and that
    // is no error); false only when the environment refuses the name or value.
    static bool write(const std::string& name, const std::string& value);
};

} // namespace QTX::utility
