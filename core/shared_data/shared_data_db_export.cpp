// The export types of the user database: plug-in names and the file extensions that stand for
// them.
#include "shared_data/db/database_work.hpp"
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

namespace {

constexpr const char* kSelectExportType =
    "SELECT export_type.id FROM export_type LEFT JOIN export_type_extension ON "
    "export_type.key=export_type_extension.export_type_key WHERE "
    "export_type_extension.extension=? OR id=?;";

} // namespace

bool shared_data::find_export_type(const std::string& text, std::string& id) {
    return detail::with_database(db_mutex, db, [&](database& open) {
        database::statement query(open, kSelectExportType);
        query.bind(1, text);
        query.bind(2, text);
        const auto row = query.begin();
        if (row == query.end()) {
            return false;
        }
        id = row->get<std::string>(0);
        return true;
    });
}

} // namespace QTX::veltra
