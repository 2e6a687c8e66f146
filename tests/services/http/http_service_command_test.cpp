/*
 * Drives an HTTP service inside the full core, with curl as a separate client process. The core
 * runs on a second thread while the test thread fetches a plain file and a Lua page, then leaves
 * an endless page running and asks for a quit.
 */
#include "services/http/http_service_fixture.hpp"
#include "services/service_command_fixture.hpp"

#include <future>

namespace {

using namespace services_test;
using namespace std::chrono_literals;

using HttpServiceCommand = service_command_fixture;

TEST_F(HttpServiceCommand, TheHttpServiceServesTheManagersFilesAndLuaUntilAQuit) {
    core->get_shared_data()->write_system_nvp("_bind_local_service", "1");
    const auto port = serve("http");
    ASSERT_NE(port, 0);
    // Asking again, with the port in use or in capitals with port 0, adds nothing: the control
    // group still holds one service.
    EXPECT_EQ(service("http", port), "nil\n");
    EXPECT_EQ(service("HTTP", 0), "nil\n");
    EXPECT_EQ(core->control_group().size(), 1u);
    EXPECT_EQ(core->data_group().size(), 0u);

    write("hello.txt", "hello from the data folder");
    // The endless page creates this file before it starts to spin, so its existence shows that the
    // page is running.
    const auto started = data / "started";
    write("loop.lua", "io.open('" + started.string() + "', 'w'):close() while true do end");
    write("version.lua", "return manager.version.version");
    auto running = std::async(std::launch::async, [this] { core->run(); });

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto curl = [&](const std::string& target) {
        return http_service_test::parse_reply(
            QTX::test::run_peer({"/usr/bin/curl", "-s", "-i", "--max-time", "20", base + target})
                .output);
    };
    const auto file = curl("/hello.txt");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file["Server"], "Veltra/4.2.0");
    EXPECT_EQ(file.body, "hello from the data folder");
    EXPECT_EQ(curl("/version.lua").body, "4.2.0\n");

    // A page that never ends holds the core thread until a quit interrupts it.
    QTX::test::peer_process stuck(
        {"/usr/bin/curl", "-s", "-i", "--max-time", "30", base + "/loop.lua"});
    ASSERT_TRUE(QTX::test::wait_for([&] { return std::filesystem::exists(started); }, 20s));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(core->command_quit());
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    running.get();
    // Below curl's own limit of 30 seconds, so the client giving up cannot be what freed the core
    // thread.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(stuck.wait(30s).has_value());
}

} // namespace
