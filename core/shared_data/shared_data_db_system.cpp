// Name/value tables of the user database read whole: the settings and the configurations a unit
// can be given.
#include "shared_data/db/database_work.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>

namespace QTX::veltra {

namespace {

constexpr const char* kDefaultTable = "system";

// A table name goes into the SQL text (no parameter can stand for it): only plain identifier
// characters, as the C locale sees them, are let through.
bool is_table_name(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

} // namespace

bool shared_data::read_setting_table(const std::string& table, std::vector<stored_setting>& rows) {
    return detail::with_database(db_mutex, db, [&](database& open) {
        if (!is_table_name(table)) {
            throw database::error("invalid table name");
        }
        database::statement query(open, "SELECT name,value,description FROM " +
                                            (table.empty() ? kDefaultTable : table) + ";");
        for (auto row = query.begin(); row != query.end(); ++row) {
            rows.push_back(
                {row->get<std::string>(0), row->get<std::string>(1), row->get<std::string>(2)});
        }
        return true;
    });
}

} // namespace QTX::veltra
