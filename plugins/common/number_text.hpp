#pragma once

// The number text of the export files, appended to a line buffer without a string per number:
// the same text as format::real_number<double> with the same precision (an exact zero is "0",
// else fixed notation with trailing zeros and then a bare point removed; not-finite values as
// the stream writes them).

#include "foundation/real_number.hpp"

#include <cstdint>
#include <string>

namespace QTX::veltra::exporter {

class number_text {
public:
    explicit number_text(int precision) : precision_(static_cast<std::uint64_t>(precision)) {}

    void append(std::string& out, double value) const {
        if (value == 0) {
            out += '0';
            return;
        }
        char buf[format::detail::real_text_capacity];
        const auto text = format::detail::real_to_chars(value, precision_, buf);
        if (!text.empty()) {
            out.append(text);
            return;
        }
        out += format::real_number<double>(precision_).to_string(value);
    }

private:
    std::uint64_t precision_;
};

} // namespace QTX::veltra::exporter
