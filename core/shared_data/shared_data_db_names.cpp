// Display names of the generic names under which a suit's nodes enumerate.
#include "shared_data/db/database_work.hpp"
#include "shared_data/shared_data.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace QTX::veltra {

namespace {

// The suit's own names, used when "_kavrel" is above 0.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kSuitNames = {{
    {"Bus", "Body"},
    {"Node01", "Hips"},
    {"Node02", "LeftThigh"},
    {"Node03", "RightThigh"},
    {"Node04", "LeftLeg"},
    {"Node05", "RightLeg"},
    {"Node06", "LeftFoot"},
    {"Node07", "RightFoot"},
    {"Node08", "LFP"},
    {"Node09", "RFP"},
    {"Node10", "Chest"},
    {"Node11", "LeftShoulder"},
    {"Node12", "RightShoulder"},
    {"Node13", "LeftArm"},
    {"Node14", "RightArm"},
    {"Node15", "LeftForearm"},
    {"Node16", "RightForearm"},
    {"Node17", "LeftHand"},
    {"Node18", "RightHand"},
    {"Node19", "Head"},
    {"Node20", "Prop"},
}};

constexpr const char* kSelectNames = "SELECT name,value FROM name_map;";

} // namespace

// Builds the whole map in a local and moves it into name_map at the end, so name_mapping sees
// either the old map or the new one. Nothing of an earlier load is carried over: with "_kavrel"
// missing or 0 and no stored rows, the map ends up empty.
bool shared_data::load_name_mapping() {
    std::unordered_map<std::string, std::string> names;
    int suit = 0;
    if (read_system_value<int>("_kavrel", suit) && suit > 0) {
        for (const auto& [name, display] : kSuitNames) {
            names.insert_or_assign(std::string(name), std::string(display));
        }
    }
    // Stored names replace the suit's; a failure keeps the rows read before it.
    detail::with_database(db_mutex, db, [&](database& open) {
        database::statement query(open, kSelectNames);
        for (auto row = query.begin(); row != query.end(); ++row) {
            // A stored row wins over the suit's because it is inserted second: a row ("Node10",
            // "Torso") replaces "Chest", and of two rows with the same name the last one read
            // stays.
            names.insert_or_assign(row->get<std::string>(0), row->get<std::string>(1));
        }
        return true;
    });
    std::lock_guard lock(name_map_mutex);
    name_map = std::move(names);
    return true;
}

// A name without an entry stands for itself. The result is a copy made under the lock, since a
// reload may replace the map as soon as the lock is released.
std::string shared_data::name_mapping(const std::string& name) const {
    std::lock_guard lock(name_map_mutex);
    const auto it = name_map.find(name);
    return it != name_map.end() ? it->second : name;
}

} // namespace QTX::veltra
