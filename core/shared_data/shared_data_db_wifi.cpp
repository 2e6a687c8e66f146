// The Wi-Fi networks the unit may join, with their passwords, in the user database. Passwords go
// in and stay: what comes back out is whether one is stored.
#include "shared_data/db/database_work.hpp"
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

namespace {

constexpr const char* kDeactivateAll = "UPDATE wifi SET active=0;";
constexpr const char* kFindNetwork = "SELECT key FROM wifi WHERE hwid=? AND essid=?;";
constexpr const char* kUpdateNetwork = "UPDATE wifi SET essid=?,password=?,active=1 WHERE key=?;";
// The active flag is not set here, so kActivateNetwork has to follow. OR REPLACE deletes a row
// that conflicts on a unique key before it inserts the new one.
constexpr const char* kInsertNetwork =
    "INSERT OR REPLACE INTO wifi (hwid,essid,password) VALUES (?,?,?);";
constexpr const char* kActivateNetwork = "UPDATE wifi SET active=1 WHERE hwid=? AND essid=?;";
constexpr const char* kDeleteNetworks = "DELETE FROM wifi;";
// Gives 1 or 0 for the password, not its text: a NULL has no length, which coalesce turns into 0,
// and 0>0 is 0; eight characters give 8>0, which is 1. A row stored for 'Any' matches whatever
// hardware id is asked for.
constexpr const char* kSelectCredentials =
    "SELECT coalesce(length(password),0)>0,active FROM wifi WHERE essid=? AND "
    "hwid IN ('Any',?);";

// Runs a statement whose parameters are the texts, in order.
void execute(database& open, const char* sql, std::initializer_list<const std::string*> texts) {
    database::statement statement(open, sql);
    int index = 1;
    for (const std::string* text : texts) {
        statement.bind(index++, *text);
    }
    statement.execute_no_results();
}

} // namespace

// An empty hwid asks for all networks to be deactivated; essid and password are then ignored.
// Otherwise the row of this hwid and essid is updated or inserted and made active, while other
// networks keep their flag. The transaction keeps a new network from being stored without being
// activated.
bool shared_data::store_wifi(const std::string& hwid, const std::string& essid,
                             const std::string& password) {
    return detail::with_database(db_mutex, db, [&](database& open) {
        database::transaction transaction(open);
        if (hwid.empty()) {
            execute(open, kDeactivateAll, {});
        } else {
            // Declared outside the block so that the key outlives the query, which ends before the
            // row is written.
            std::optional<int> key;
            {
                database::statement find(open, kFindNetwork);
                find.bind(1, hwid);
                find.bind(2, essid);
                if (auto row = find.begin(); row != find.end()) {
                    key = row->get<int>(0);
                }
            }
            if (key) {
                database::statement update(open, kUpdateNetwork);
                update.bind(1, essid);
                update.bind(2, password);
                update.bind(3, *key);
                update.execute_no_results();
            } else {
                execute(open, kInsertNetwork, {&hwid, &essid, &password});
                execute(open, kActivateNetwork, {&hwid, &essid});
            }
        }
        transaction.commit();
        return true;
    });
}

bool shared_data::erase_wifi() {
    return detail::with_database(db_mutex, db, [](database& open) {
        execute(open, kDeleteNetworks, {});
        return true;
    });
}

bool shared_data::read_wifi_credentials(const std::vector<wifi_network>& networks,
                                        std::vector<std::optional<stored_wifi>>& found) {
    // Sized before the database is reached, so found[i] belongs to networks[i] even after a
    // failure, and stays empty where no row was read.
    found.assign(networks.size(), std::nullopt);
    return detail::with_database(db_mutex, db, [&](database& open) {
        for (std::size_t i = 0; i < networks.size(); ++i) {
            database::statement query(open, kSelectCredentials);
            query.bind(1, networks[i].essid);
            query.bind(2, networks[i].hwid);
            // The first row returned decides, though one for 'Any' and one for the hwid can both
            // match.
            if (auto row = query.begin(); row != query.end()) {
                found[i] = stored_wifi{row->get<int>(0) != 0, row->get<int>(1)};
            }
        }
        return true;
    });
}

} // namespace QTX::veltra
