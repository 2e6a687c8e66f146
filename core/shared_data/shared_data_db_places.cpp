// Stored locations and actors read back from the user database, and the reference actor restored.
#include "shared_data/db/database_work.hpp"
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

namespace {

// Both location queries must list the same columns in the same order, since read_locations reads
// either one by index.
constexpr const char* kSelectLocations =
    "SELECT key,name,canonical_address,latitude,longitude,elevation,active FROM location;";
constexpr const char* kSelectActiveLocations =
    "SELECT key,name,canonical_address,latitude,longitude,elevation,active FROM location "
    "WHERE active=1;";
constexpr const char* kSelectRactors = "SELECT key,name,height,arm,leg,active FROM ractor;";
constexpr const char* kSelectActiveRactors =
    "SELECT key,name,height,arm,leg,active FROM ractor WHERE active=1;";
constexpr const char* kDeleteRactors = "DELETE FROM ractor;";

} // namespace

// Rows are appended: what the caller's list already holds stays, and an empty table gives true
// with nothing added. Each row is pushed as soon as it is read, so those read before a failure
// remain in the list.
bool shared_data::read_locations(std::vector<stored_location>& rows, bool active_only) {
    return detail::with_database(db_mutex, db, [&](database& open) {
        database::statement query(open, active_only ? kSelectActiveLocations : kSelectLocations);
        for (auto row = query.begin(); row != query.end(); ++row) {
            stored_location place;
            place.key = row->get<int>(0);
            place.name = row->get<std::string>(1);
            place.address = row->get<std::string>(2);
            place.latitude = row->get<double>(3);
            place.longitude = row->get<double>(4);
            place.elevation = row->get<double>(5);
            place.active = row->get<int>(6);
            rows.push_back(std::move(place));
        }
        return true;
    });
}

// Appends as read_locations does. The indexes follow the two ractor queries, where active is
// column 5 rather than 6.
bool shared_data::read_ractors(std::vector<stored_ractor>& rows, bool active_only) {
    return detail::with_database(db_mutex, db, [&](database& open) {
        database::statement query(open, active_only ? kSelectActiveRactors : kSelectRactors);
        for (auto row = query.begin(); row != query.end(); ++row) {
            stored_ractor actor;
            actor.key = row->get<int>(0);
            actor.name = row->get<std::string>(1);
            actor.height = row->get<double>(2);
            actor.arm = row->get<double>(3);
            actor.leg = row->get<double>(4);
            actor.active = row->get<int>(5);
            rows.push_back(std::move(actor));
        }
        return true;
    });
}

// True says that the delete ran, not that there was anything to delete. The actor held in memory
// is not touched; reset_ractor does that.
bool shared_data::erase_ractors() {
    return detail::with_database(db_mutex, db, [](database& open) {
        database::statement erase(open, kDeleteRactors);
        erase.execute_no_results();
        return true;
    });
}

// Changes the actor in memory, not the table. True means that it differed and was replaced, false
// that it held the defaults already. The comparison is exact and includes the length, so a list
// with a fourth entry is replaced too.
bool shared_data::reset_ractor() {
    const std::vector<double> defaults(Default::kRactor.begin(), Default::kRactor.end());
    std::lock_guard lock(ractor_mutex);
    if (ractor == defaults) {
        return false;
    }
    ractor = defaults;
    return true;
}

} // namespace QTX::veltra
