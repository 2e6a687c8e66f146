// The system settings: an in-memory table of every value written, and the database's `system`
// table for every name that does not begin with "_".
#include "configuration/configuration_io.hpp"
#include "foundation/log_line.hpp"
#include "shared_data/db/database_work.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/lexical_cast.hpp>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>

namespace QTX::veltra {

namespace {

bool is_runtime_name(const std::string& name) {
    return !name.empty() && name.front() == '_';
}

// The whole text as a number: an optional sign, then the digits (a decimal point and an exponent
// for a real number), nothing else, within range; a real number must be finite.
template <typename T> std::optional<T> parse_whole(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return std::nullopt;
        }
    }
    T value{};
    const auto [end, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || end != last) {
        return std::nullopt;
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) {
            return std::nullopt;
        }
    }
    return value;
}

template <typename T> bool read_number(shared_data& hub, const std::string& name, T& value) {
    std::string text;
    if (!hub.read_system_nvp(name, text)) {
        return false;
    }
    const auto parsed = parse_whole<T>(text);
    if (parsed) {
        value = *parsed;
    }
    return parsed.has_value();
}

constexpr const char* kSelectSetting = "SELECT value FROM system WHERE name=?;";
constexpr const char* kUpdateSetting = "UPDATE system SET value=? WHERE name=?;";
constexpr const char* kInsertSetting = "INSERT OR REPLACE INTO system (value,name) VALUES (?,?);";

// The stored value of a name, when there is a row.
std::optional<std::string> select_setting(database& db, const std::string& name) {
    database::statement select(db, kSelectSetting);
    select.bind<std::string>(1, name);
    auto row = select.begin();
    if (row == select.end()) {
        return std::nullopt;
    }
    return row->get<std::string>(0);
}

bool store_setting(database& db, const char* sql, const std::string& name,
                   const std::string& value) {
    database::statement statement(db, sql);
    statement.bind<std::string>(1, value);
    statement.bind<std::string>(2, name);
    return statement.execute_no_results();
}

} // namespace

bool shared_data::read_system_nvp(const std::string& name, std::string& value) {
    bool found = false;
    {
        std::lock_guard lock(settings_mutex);
        const auto it = settings.find(name);
        if (it != settings.end()) {
            value = it->second;
            found = true;
        }
    }
    if (is_runtime_name(name)) {
        return found;
    }
    std::string failure;
    std::string path;
    {
        std::lock_guard lock(db_mutex);
        if (!db.is_open()) {
            return found;
        }
        try {
            if (auto stored = select_setting(db, name)) {
                value = std::move(*stored);
                found = true;
                // What the database answered last stands in while it cannot be read.
                std::lock_guard cache(settings_mutex);
                settings[name] = value;
            }
        } catch (const database::error& e) {
            failure = e.what();
            path = db.path();
        }
    }
    if (!failure.empty()) {
        detail::log_database_failure(path, failure);
    }
    return found;
}

bool shared_data::write_system_nvp(const std::string& name, const std::string& value) {
    const auto keep = [&] {
        std::lock_guard lock(settings_mutex);
        settings[name] = value;
    };
    if (is_runtime_name(name)) {
        keep();
        return true;
    }
    bool stored = false;
    // A database that holds no settings at all (its table is gone) leaves the cache as the
    // only place for the value, as when none is open; one that refused only for the moment
    // (another program holds it) still holds the value it answers later.
    bool refused_for_now = false;
    std::string failure;
    std::string path;
    {
        std::lock_guard lock(db_mutex);
        if (!db.is_open()) {
            keep();
            return true;
        }
        try {
            database::transaction transaction(db);
            const auto current = select_setting(db, name);
            if (current && *current == value) {
                stored = true;
            } else {
                stored = store_setting(db, current ? kUpdateSetting : kInsertSetting, name, value);
            }
            transaction.commit();
        } catch (const database::error& e) {
            failure = e.what();
            path = db.path();
            stored = false;
            refused_for_now = e.busy();
        }
    }
    if (!failure.empty()) {
        detail::log_database_failure(path, failure);
    }
    // A write the database refused for the moment must not be answered afterwards as if it
    // had landed.
    if (!refused_for_now) {
        keep();
    }
    return stored;
}

template <>
bool shared_data::read_system_value<std::string>(const std::string& name, std::string& value) {
    std::string text;
    if (!read_system_nvp(name, text)) {
        return false;
    }
    value = std::move(text);
    return true;
}

template <> bool shared_data::read_system_value<int>(const std::string& name, int& value) {
    return read_number(*this, name, value);
}

// As boost::lexical_cast reads it: the whole text, no blanks, and also inf, infinity and nan
// (any letter case, with a sign, nan with a parenthesised text).
template <> bool shared_data::read_system_value<double>(const std::string& name, double& value) {
    std::string text;
    if (!read_system_nvp(name, text)) {
        return false;
    }
    double parsed = 0;
    if (!boost::conversion::try_lexical_convert(text, parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

template <>
bool shared_data::write_system_value<std::string>(const std::string& name,
                                                  const std::string& value) {
    return write_system_nvp(name, value);
}

template <> bool shared_data::write_system_value<int>(const std::string& name, const int& value) {
    return write_system_nvp(name, std::to_string(value));
}

} // namespace QTX::veltra
