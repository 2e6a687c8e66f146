#pragma once

// A copy of the template user database in a fresh folder, a hub, and a connection of the test's
// own through which rows are looked at and prepared.
#include "hub_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace hub_test {

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every row of the query as its columns joined by "|" (NULL as an empty text).
inline std::vector<std::string> rows_of(sqlite3* connection, const std::string& sql) {
    std::vector<std::string> out;
    char* error = nullptr;
    const int rc = sqlite3_exec(
        connection, sql.c_str(),
        [](void* target, int count, char** texts, char**) {
            std::string row;
            for (int i = 0; i < count; ++i) {
                row += (i ? "|" : "") + std::string(texts[i] ? texts[i] : "");
            }
            static_cast<std::vector<std::string>*>(target)->push_back(row);
            return 0;
        },
        &out, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
    return out;
}

class UserDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.path() / "user.db";
        std::filesystem::copy_file(VELTRA_USER_DB_TEMPLATE, path);
        hub = make_hub();
        connect();
    }
    void TearDown() override {
        hub.reset();
        disconnect();
    }

    // Turns the copy of the template into a file as an older release left it: node has neither
    // uuid nor node_settings_key, and node_version and node_settings do not exist yet.
    void make_older() {
        exec("DROP INDEX node_uuid;"
             "ALTER TABLE node DROP COLUMN node_settings_key;"
             "ALTER TABLE node DROP COLUMN uuid;"
             "DROP TABLE node_version;"
             "DROP TABLE node_settings;"
             "INSERT INTO node (key,node_type_key,uri,source) "
             "VALUES (7,4,'Bus/Node03','serial://Bus/Node03');"
             "INSERT INTO name_map (name,value) VALUES ('Node01','Pelvis');");
    }

    void connect() {
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &peer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    void disconnect() {
        sqlite3_close(peer);
        peer = nullptr;
    }

    void exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(peer, sql.c_str(), nullptr, nullptr, &error);
        ASSERT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
    }

    std::vector<std::string> rows(const std::string& sql) { return rows_of(peer, sql); }

    std::string one(const std::string& sql) {
        const auto found = rows(sql);
        return found.empty() ? "<none>" : found.front();
    }

    temp_folder folder;
    std::filesystem::path path;
    sqlite3* peer = nullptr;
    std::shared_ptr<shared_data> hub;
};

// The same with the hub's database open on the copy.
class OpenUserDatabase : public UserDatabase {
protected:
    void SetUp() override {
        UserDatabase::SetUp();
        ASSERT_TRUE(hub->open_database(path));
    }
};

} // namespace hub_test
