/*
 * Builds the SQL texts for finding, updating, inserting and reading calibration rows on first use
 * and hands out one shared constant set. Column lists and their placeholders come from the same
 * field array, so columns, bound values and read results keep one order.
 */
#include "shared_data/db/calibrate_sql.hpp"

namespace QTX::veltra {

namespace {

// The names from first on, each followed by suffix, joined by ",".
std::string join_fields(std::size_t first, std::string_view suffix) {
    std::string text;
    for (std::size_t i = first; i < CalibrateFieldList.size(); ++i) {
        if (!text.empty()) {
            text += ',';
        }
        text += CalibrateFieldList[i];
        text += suffix;
    }
    return text;
}

// Each placeholder leads with a comma because the result is appended to a select list already
// begun: a count of 2 gives ",?,?".
std::string parameters(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += ",?";
    }
    return text;
}

constexpr std::string_view kSelectKey =
    "SELECT calibrate.key FROM calibrate,calibrate_gselect WHERE calibrate.node_key=? "
    "AND calibrate_gselect.value=? AND calibrate.calibrate_gselect_key=calibrate_gselect.key";
// The active locations by subquery, not by a join: joined with an empty location table the
// lookup found nothing, and every store added one more row.
constexpr std::string_view kActiveLocation =
    "calibrate.location_key IN (SELECT key FROM location WHERE active=1)";

calibrate_sql make() {
    calibrate_sql sql;
    sql.select_key_here = std::string(kSelectKey) + " AND " + std::string(kActiveLocation) +
                          " ORDER BY calibrate.key;";
    // The comparison in ORDER BY yields 1 for location key 0 and 0 otherwise, so a row of an
    // active location sorts first and the lowest key breaks ties.
    sql.select_key_anywhere = std::string(kSelectKey) + " AND (calibrate.location_key=0 OR " +
                              std::string(kActiveLocation) +
                              ") ORDER BY calibrate.location_key=0,calibrate.key;";

    const std::string update = "UPDATE OR ROLLBACK calibrate SET ";
    sql.update_all = update + join_fields(0, "=?") + " WHERE key=?;";
    // Starting at field 12 leaves six placeholders, gx_bias to gz_scale, so the row key is bound
    // at 7 here and at 19 in update_all.
    sql.update_gyroscope = update + join_fields(kCalibrateGyroscopeFirst, "=?") + " WHERE key=?;";

    const std::string insert =
        "INSERT OR ROLLBACK INTO calibrate (calibrate_gselect_key,location_key,node_key," +
        join_fields(0, "") + ") SELECT calibrate_gselect.key";
    // The first placeholder is the node key at 1, the 18 values take 2 to 19, and the gselect
    // filter is 20.
    const std::string values = ",?" + parameters(CalibrateFieldList.size());
    // Without an active location the select yields no row, so nothing is inserted.
    sql.insert_here = insert + ",location.key" + values +
                      " FROM calibrate_gselect,location WHERE calibrate_gselect.value=?"
                      " AND location.active=1;";
    sql.insert_anywhere =
        insert + ",0" + values + " FROM calibrate_gselect WHERE calibrate_gselect.value=?;";

    const std::string read = "SELECT " + join_fields(0, "") +
                             " FROM calibrate JOIN calibrate_gselect"
                             " ON calibrate.calibrate_gselect_key=calibrate_gselect.key";
    sql.read_here = read + " JOIN location ON calibrate.location_key=location.key"
                           " WHERE calibrate_gselect.value=? AND calibrate.node_key=?"
                           " AND location.active=1;";
    sql.read_anywhere = read + " WHERE calibrate_gselect.value=? AND calibrate.node_key=?"
                               " AND calibrate.location_key=0;";
    return sql;
}

} // namespace

const calibrate_sql& calibrate_sql::get() {
    static const calibrate_sql sql = make();
    return sql;
}

} // namespace QTX::veltra
