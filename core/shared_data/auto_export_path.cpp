/*
 * Splits a take folder's path into its last three levels and puts their names into an export
 * pattern.
 */
#include "shared_data/auto_export_path.hpp"

#include <boost/algorithm/string/replace.hpp>

namespace QTX::veltra {

void replace_take_placeholders(std::string& text, const std::filesystem::path& take_folder) {
    const std::filesystem::path folder = take_folder.lexically_normal();
    // A trailing slash leaves no filename: "/r/d/7/" has to step up to "/r/d/7", or the number
    // would come out empty.
    const std::filesystem::path number = folder.has_filename() ? folder : folder.parent_path();
    const std::filesystem::path date = number.parent_path();
    const std::filesystem::path root = date.parent_path();
    boost::algorithm::ireplace_all(text, "{path}", root.filename().string());
    boost::algorithm::ireplace_all(text, "{date}", date.filename().string());
    boost::algorithm::ireplace_all(text, "{number}", number.filename().string());
}

} // namespace QTX::veltra
