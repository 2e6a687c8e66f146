// What the remote bus source learns of a unit: the device information document, skeleton
// documents (from the unit, over HTTP, replaced by a local file), enumeration and node memories.
#include "configuration/configuration_node.hpp"
#include "devices/records/imu_types.hpp"
#include "sources/source_bus_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace source_bus_test;
using QTX::veltra::source::buffer_to_device_info;
namespace asio = boost::asio;

// A skeleton document three levels deep whose one source names the node of a unit.
std::string tree_document(const std::string& source) {
    return R"({"type": "node", "items": [{"type": "node", "id": "Hips", "source": ")" + source +
           R"("}, {"type": "node", "id": "Spine", "parent_id": "Hips"}, )"
           R"({"type": "node", "id": "Head", "parent_id": "Spine"}]})";
}

// The web service of a unit, as far as the fallback asks it: fixed bodies by request target on
// 127.0.0.1 at the unit's HTTP port. Silent, it takes connections and never answers.
class http_stub {
public:
    http_stub(std::map<std::string, std::string> bodies, bool silent = false)
        : bodies_(std::move(bodies)), silent_(silent), acceptor_(context_) {
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                               bus::kHttpPort);
        // Another test program may hold the port for a moment.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        boost::system::error_code error;
        do {
            // A failed bind leaves the acceptor open, and opening an open acceptor is an error, so
            // each round closes it first. In the first round there is nothing to close and the
            // call does no harm.
            acceptor_.close(error);
            acceptor_.open(endpoint.protocol());
            // The cases run one after the other on the same port, so the bind has to succeed while
            // closed connections of the stub before still linger in the system.
            acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
            acceptor_.bind(endpoint, error);
            if (error) {
                std::this_thread::sleep_for(50ms);
            }
        } while (error && std::chrono::steady_clock::now() < deadline);
        // If the port stayed taken, the stub neither listens nor starts a thread. Tests assert
        // this flag first, since their fetches would otherwise fail for want of a server.
        bound = !error;
        if (bound) {
            acceptor_.listen();
            // The first accept is queued before the thread runs the context: run() returns as soon
            // as it has no work, and the stub would then answer nobody.
            accept();
            thread_ = std::thread([this] { context_.run(); });
        }
    }
    // Stops the context and joins the thread before the members are destroyed, because the
    // handlers use this object's lists and mutex on that thread. Without a successful bind there
    // is no thread to join.
    ~http_stub() {
        context_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

    bool bound = false;

private:
    // What one client needs until its reply is written. The handlers hold it by shared_ptr, so
    // socket, request buffer and reply outlive the operations that use them, and the socket closes
    // when the last holder lets go.
    struct connection {
        explicit connection(asio::io_context& context) : socket(context) {}
        asio::ip::tcp::socket socket;
        asio::streambuf request;
        std::string reply;
    };

    void accept() {
        auto next = std::make_shared<connection>(context_);
        acceptor_.async_accept(next->socket, [this, next](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            asio::async_read_until(next->socket, next->request, "\r\n\r\n",
                                   [this, next](const boost::system::error_code& e, std::size_t) {
                                       if (!e) {
                                           answer(next);
                                       }
                                   });
            // Queued again right after the read is started, not after the reply, so a second
            // request, such as the definition path after the query, gets in. Without it the
            // context would run out of work after one client.
            accept();
        });
    }

    // Takes the first two words of the request line: "GET /?configuration=xml HTTP/1.1" gives the
    // target "/?configuration=xml", query part included, and that whole text is the key looked up
    // in bodies_.
    void answer(const std::shared_ptr<connection>& c) {
        std::istream in(&c->request);
        std::string method;
        std::string target;
        in >> method >> target;
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            if (silent_) {
                // Keeping the connection holds its socket open. If it were dropped here, the
                // client would see the end of the stream at once instead of having to wait for its
                // own time limit.
                held_.push_back(c);
                return;
            }
        }
        const auto found = bodies_.find(target);
        const std::string status = found != bodies_.end() ? "200 OK" : "404 Not Found";
        const std::string body = found != bodies_.end() ? found->second : "";
        // Built in the connection and not in a local, since async_write returns at once and
        // asio::buffer only points at the text.
        c->reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
        asio::async_write(c->socket, asio::buffer(c->reply),
                          [c](const boost::system::error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                          });
    }

    std::map<std::string, std::string> bodies_;
    bool silent_;
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<std::shared_ptr<connection>> held_;
};

// The node that get_tree_doc is asked with. Only the uuid is set here, and the flags it comes back
// with tell where the document came from.
configuration_node with_uuid(const std::string& uuid) {
    configuration_node node;
    node.uuid = uuid;
    return node;
}

TEST(SourceBusInfo, ReadsTheDeviceInformationDocument) {
    const std::string items_head = R"({"type": "node", "items": [)";
    const struct {
        const char* name;
        std::string items;
        // Expected id and accel flag of the listed nodes, in document order. Controllers are not
        // among them: "Bus" and "Acc" appear in their documents but not here.
        std::vector<std::pair<std::string, bool>> nodes;
        // A 9 in this and the next three fields is the start value left alone. Nodes that agree
        // give their value (0.005 twice gives 0.005), while nodes that differ, as 0.005 and 0.01,
        // leave the 9. With inactive nodes alone, pipeline_select still becomes -1 and the
        // hardware version 0.
        double time_step;
        double gselect;
        double pipeline_select;
        unsigned long hardware_version;
        // This id and the uuid come from an active controller; the inactive "Bus" of the third
        // case leaves both texts empty.
        const char* bus_id;
        const char* uuid;
    } cases[] = {
        {"controller and two sensors",
         R"({"type": "node", "id": "Bus", "name": "unit7", "bus": true, "active": true,
             "uuid": "0a0c8e2e-6f3b-4c1d-9a7e-2b4d6f8a0c10"},
            {"type": "node", "id": "A", "parent_id": "Bus", "source": "serial://Bus/A",
             "gselect": 16, "time_step": 0.005, "pipeline_select": 3, "node_version": 14},
            {"type": "node", "id": "B", "parent_id": "Bus", "source": "serial://Bus/B",
             "gselect": 16, "time_step": 0.005, "pipeline_select": 3, "node_version": 14})",
         {{"A", false}, {"B", false}},
         0.005,
         16,
         3,
         14,
         "Bus",
         "0a0c8e2e-6f3b-4c1d-9a7e-2b4d6f8a0c10"},
        {"values that differ",
         R"({"type": "node", "id": "A", "active": true, "gselect": 16, "time_step": 0.005,
             "pipeline_select": 1, "node_version": 14},
            {"type": "node", "id": "B", "active": true, "gselect": 8, "time_step": 0.01,
             "pipeline_select": 3, "node_version": 13})",
         {{"A", false}, {"B", false}},
         9,
         9,
         9,
         9,
         "",
         ""},
        {"inactive nodes add nothing",
         R"({"type": "node", "id": "A", "active": false, "time_step": 0.002},
            {"type": "node", "id": "Bus", "bus": true, "active": false,
             "uuid": "0a0c8e2e-6f3b-4c1d-9a7e-2b4d6f8a0c11"})",
         {},
         9,
         9,
         -1,
         0,
         "",
         ""},
        {"accelerometer nodes",
         R"({"type": "node", "id": "Acc", "bus": true, "accel": true, "active": false},
            {"type": "node", "id": "Arm", "parent": "Acc", "active": true},
            {"type": "node", "id": "B", "source": "bus://unit7/B:accel"},
            {"type": "node", "id": "C", "accel": true, "active": true},
            {"type": "node", "id": "D", "active": true})",
         {{"Arm", true}, {"B", true}, {"C", true}, {"D", false}},
         0.01,
         2,
         0,
         0,
         "",
         ""},
    };
    // In the accelerometer case the flag arrives in three ways: Arm takes it from its parent Acc,
    // although Acc is inactive, B from the ":accel" at the end of its source, and C from its own
    // field. D has none of these and stays false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<configuration_node> nodes{configuration_node("stale", "stale", "")};
        double time_step = 9;
        double gselect = 9;
        double pipeline_select = 9;
        unsigned long hardware_version = 9;
        std::string bus_id;
        std::string bus_name;
        std::string uuid;
        ASSERT_TRUE(buffer_to_device_info(items_head + c.items + "]}", nodes, time_step, gselect,
                                          pipeline_select, hardware_version, bus_id, bus_name,
                                          uuid));
        ASSERT_EQ(nodes.size(), c.nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].id, c.nodes[i].first);
            EXPECT_EQ(nodes[i].accel, c.nodes[i].second) << nodes[i].id;
        }
        EXPECT_DOUBLE_EQ(time_step, c.time_step);
        EXPECT_DOUBLE_EQ(gselect, c.gselect);
        EXPECT_DOUBLE_EQ(pipeline_select, c.pipeline_select);
        EXPECT_EQ(hardware_version, c.hardware_version);
        EXPECT_EQ(bus_id, c.bus_id);
        EXPECT_EQ(uuid, c.uuid);
    }

    // A document cut off after its opening bracket is refused. The node list is emptied even so,
    // while the numbers and texts keep what they held.
    log_capture quiet;
    std::vector<configuration_node> nodes(1);
    double value = 3;
    unsigned long version = 3;
    std::string text = "kept";
    EXPECT_FALSE(buffer_to_device_info("{\"type\": \"node\", \"items\": [", nodes, value, value,
                                       value, version, text, text, text));
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(value, 3);
    EXPECT_EQ(text, "kept");
}

// A unit can hand over its skeleton as its answer to the tree command, or as the device
// information document when that is itself a skeleton. Either has to end up where get_tree_doc
// finds it.
TEST(SourceBusInfo, KeepsTheUnitsSkeletonDocument) {
    const struct {
        const char* name;
        const char* version;
        std::function<void(emulator_options&)> set;
        bool found;
    } cases[] = {
        {"answer to tree", "2.5.2", [](auto&) {}, true},
        {"device information that is one", "4.2.0",
         [](auto& o) {
             o.device_document = tree_document("bus://unit7/Node01");
             o.tree_document.reset();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = make_session_hub();
        auto options = unit_options(hub, c.version);
        c.set(options);
        remote_unit_emulator unit(options);
        bus source(hub);
        ASSERT_TRUE(connect(source, unit));
        auto node = with_uuid(kUnitUuid);
        std::string document;
        EXPECT_EQ(source.get_tree_doc(node, document), c.found);
        // Bit 0x10 marks a document obtained from the unit; without a document the flags stay 0.
        EXPECT_EQ(node.flags, c.found ? 0x10u : 0u);
        auto other = with_uuid("no-such-unit");
        EXPECT_FALSE(source.get_tree_doc(other, document));
        EXPECT_EQ(other.flags, 0u);
    }
}

// The unit's web service on its fixed port: every case in one test, so that no two programs of
// this suite wait for the port together.
TEST(SourceBusInfo, FetchesTheSkeletonOverHttpAndTrustsItOnlyForTheUnit) {
    // A 2.2 unit is not sent the tree command, so the skeleton can come from its web service
    // alone. The query is asked first; the definition path is the second place to look.
    const std::string query = "/?configuration=xml";
    const std::string definition = "/default/definition.xml";
    const std::string own = tree_document("bus://unit7/Node01");
    const std::string by_address = tree_document("bus://127.0.0.1/Node02");
    const std::string foreign_unit = tree_document("bus://elsewhere/Node01");
    const std::string foreign_kind = tree_document("file://takes/secret.vTake");
    const struct {
        const char* name;
        std::map<std::string, std::string> bodies;
        const std::string* expected;
        // Whether a refusal is logged, which is separate from the outcome. A refused query answer
        // is followed by the definition path, so the fourth case is refused and still finds a
        // document, while a text that is no tree is passed over without that line.
        bool refused;
    } cases[] = {
        {"from the query", {{query, own}}, &own, false},
        {"from the definition path", {{definition, by_address}}, &by_address, false},
        {"another unit's node", {{query, foreign_unit}}, nullptr, true},
        {"a source of another kind", {{query, foreign_kind}, {definition, own}}, &own, true},
        {"not a tree", {{query, "{\"items\": []}"}}, nullptr, false},
        {"nothing served", {}, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = make_session_hub();
        remote_unit_emulator unit(unit_options(hub, "2.2"));
        // Has to stand before the connect, because the document is fetched while the session
        // opens.
        http_stub web(c.bodies);
        ASSERT_TRUE(web.bound);
        log_capture log;
        bus source(hub);
        ASSERT_TRUE(connect(source, unit));
        auto node = with_uuid(kUnitUuid);
        std::string document;
        EXPECT_EQ(source.get_tree_doc(node, document), c.expected != nullptr);
        if (c.expected != nullptr) {
            EXPECT_EQ(document, *c.expected);
            EXPECT_EQ(node.flags, 0x10u);
        }
        const auto targets = web.targets();
        // front() needs at least one request. It is the query in each case, also where only the
        // definition path is served.
        ASSERT_FALSE(targets.empty());
        EXPECT_EQ(targets.front(), query);
        EXPECT_EQ(logged(log.take(), "skeleton document of remote data source \"unit7\" refused"),
                  c.refused);
    }

    // A web service that never answers holds the session up for three seconds at most.
    auto hub = make_session_hub();
    // A session has to open without a skeleton: the connect still returns true when the fetch runs
    // out of time. The 5 s leave two seconds for the rest of the conversation.
    remote_unit_emulator unit(unit_options(hub, "2.2"));
    http_stub silent({}, true);
    ASSERT_TRUE(silent.bound);
    bus source(hub);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(connect(source, unit));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(SourceBusInfo, ALocalDefinitionReplacesTheUnitsDocument) {
    const auto root = std::filesystem::temp_directory_path() /
                      ("veltra-bus-definition-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "conf" / "studio");
    std::filesystem::create_directories(root / "default");
    const std::string local = "<?xml version=\"1.0\"?>\n<node id=\"Hips\"><node id=\"Spine\">"
                              "<node id=\"Neck\"><node id=\"Head\"/></node></node></node>\n";
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before a session looks for it.
    std::ofstream(root / "conf" / "studio" / "definition.xml") << local;
    std::ofstream(root / "default" / "definition.xml") << "<?xml version=\"1.0\"?>\n<node/>";

    auto hub = make_session_hub();
    hub->set_search_path({root});
    remote_unit_emulator unit(unit_options(hub));
    for (const char* conf : {"", "studio"}) {
        SCOPED_TRACE(conf);
        hub->write_system_nvp("kavrel_conf", conf);
        // Set in both passes and naming a file that exists, so the test also shows that this
        // setting by itself does not replace the unit's document.
        hub->write_system_nvp("kavrel_definition", "default/definition.xml");
        log_capture log;
        bus source(hub);
        ASSERT_TRUE(connect(source, unit));
        auto node = with_uuid(kUnitUuid);
        std::string document;
        ASSERT_TRUE(source.get_tree_doc(node, document));
        const bool replaced = std::string(conf) == "studio";
        EXPECT_EQ(document == local, replaced);
        // 0x30 is 0x10 with 0x20 added, the bit for a local file in place of the unit's document.
        EXPECT_EQ(node.flags, replaced ? 0x30u : 0x10u);
        const auto lines = log.take();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             log_capture::line{
                                 2, "using local skeleton based settings, \"studio\" selected"}),
                  replaced ? 1 : 0);
    }
    std::filesystem::remove_all(root);
}

// Puts the emulated unit into the hub's host table under the name; its address.
boost::asio::ip::address_v4 list_unit(QTX::veltra::shared_data& hub, const std::string& hostname,
                                      const remote_unit_emulator& unit) {
    // The entry carries the emulator's port, which is how enumerate reaches it. The table is keyed
    // by address, so the returned value finds the entry again even after its host name has
    // changed.
    QTX::zeroconf::ip::service_info entry;
    entry.hostname = hostname;
    entry.port = unit.port();
    entry.address = boost::asio::ip::make_address_v4("127.0.0.1");
    hub.insert_host_address(entry.address, entry);
    return entry.address;
}

TEST(SourceBusInfo, EnumeratesTheUnitsOfTheHostTable) {
    auto hub = make_session_hub();
    remote_unit_emulator unit(unit_options(hub));
    const auto address = list_unit(*hub, "old-name", unit);

    bus source(hub);
    std::vector<configuration_node> nodes{configuration_node("stale", "stale", "")};
    ASSERT_TRUE(source.enumerate(nodes));
    ASSERT_EQ(nodes.size(), 3u);
    const std::string port_text = ":port=" + std::to_string(unit.port());
    const auto& controller = nodes[0];
    EXPECT_EQ(controller.id, "unit7");
    EXPECT_EQ(controller.name, "unit7");
    EXPECT_EQ(controller.source, "bus://unit7" + port_text);
    EXPECT_TRUE(controller.bus);
    EXPECT_EQ(controller.uuid, kUnitUuid);
    EXPECT_EQ(controller.node_version, 13);
    EXPECT_EQ(controller.gselect, 8);
    for (std::size_t i = 1; i < 3; ++i) {
        const std::string name = i == 1 ? "Node01" : "Node02";
        EXPECT_EQ(nodes[i].id, name);
        EXPECT_EQ(nodes[i].name, name);
        EXPECT_EQ(nodes[i].source, "bus://unit7/" + name);
        EXPECT_EQ(nodes[i].parent, "unit7");
        EXPECT_FALSE(nodes[i].bus);
        EXPECT_EQ(nodes[i].node_version, 13);
    }
    EXPECT_EQ(hub->get_hostname_map().at(address).hostname, "unit7") << "renamed by its answer";

    auto asked = controller;
    std::string document;
    ASSERT_TRUE(source.get_tree_doc(asked, document)) << "the document stays for the manager";
    EXPECT_EQ(document, *unit_options(hub).tree_document);
    EXPECT_TRUE(unit.wait_for_sessions_ended(1, 10s)) << "the temporary session is closed";
}

// A unit whose name is no valid id as it stands: the controller gets the id the configuration
// would give it, and its nodes name that id as their parent, so they stay below it.
TEST(SourceBusInfo, EnumeratedNodesNameTheIdTheirControllerGets) {
    auto hub = make_session_hub();
    auto options = unit_options(hub);
    // The dot goes and the hyphen stays: as an id this becomes "unit-7studio". The sources and the
    // host table keep the name as the unit gave it, because that is what a later connect has to
    // resolve.
    options.hostname = "unit-7.studio";
    remote_unit_emulator unit(options);
    const auto address = list_unit(*hub, "unit-7.studio", unit);

    bus source(hub);
    std::vector<configuration_node> nodes;
    ASSERT_TRUE(source.enumerate(nodes));
    ASSERT_EQ(nodes.size(), 3u);
    const auto controller = QTX::veltra::configuration_node_validator{}(nodes[0]);
    EXPECT_EQ(nodes[0].id, "unit-7studio");
    EXPECT_EQ(controller.id, nodes[0].id);
    EXPECT_EQ(nodes[0].source, "bus://unit-7.studio:port=" + std::to_string(unit.port()));
    for (std::size_t i = 1; i < 3; ++i) {
        const auto node = QTX::veltra::configuration_node_validator{}(nodes[i]);
        EXPECT_EQ(node.parent, controller.id) << i;
        EXPECT_EQ(node.source, "bus://unit-7.studio/" + node.name);
    }
    EXPECT_EQ(hub->get_hostname_map().at(address).hostname, "unit-7.studio");
}

TEST(SourceBusInfo, SkipsUnitsThatCannotBeReached) {
    auto hub = make_session_hub();
    QTX::zeroconf::ip::service_info entry;
    entry.hostname = "gone";
    const refusing_port nobody;
    entry.port = nobody.port();
    entry.address = boost::asio::ip::make_address_v4("127.0.0.1");
    hub->insert_host_address(entry.address, entry);
    bus source(hub);
    std::vector<configuration_node> nodes;
    EXPECT_FALSE(source.enumerate(nodes));
    EXPECT_TRUE(nodes.empty());
}

TEST(SourceBusInfo, ReadsNodeMemoriesFromTheUnitsNodes) {
    // Five nodes whose values differ by node and slot, so that a mix-up shows: slot k of node i
    // holds i * 100 + k + 0.5, for instance 203.5 for i = 2 and k = 3. Values of this size ending
    // in .5 also survive the change to float exactly.
    std::vector<configuration_node> listed(5);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        listed[i].name = "Node0" + std::to_string(i + 1);
        listed[i].gselect = 8;
        listed[i].time_step = 0.005 * static_cast<double>(i + 1);
        listed[i].accel = i == 0;
        for (std::size_t k = 0; k < 18; ++k) {
            listed[i].calibrate[k] = static_cast<double>(i * 100 + k) + 0.5;
        }
    }
    const auto fresh_record = [] {
        imu_eeprom_t record;
        imu_eeprom_init(&record);
        imu_eeprom_init_version(&record, 14);
        return record;
    };
    // One node or the whole list of five can be read, with as many records. Two of each fail
    // although the counts match, as do five nodes with three records, and none at all.
    const struct {
        std::size_t nodes;
        std::size_t records;
        bool read;
    } cases[] = {{1, 1, true}, {5, 5, true}, {2, 2, false}, {5, 3, false}, {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nodes << " " << c.records);
        bus source(nullptr);
        bus_test_access::set_nodes(source, listed);
        // These are given no names, so the match with the listed nodes goes by position; a single
        // node gets the first entry's values.
        std::vector<configuration_node> nodes(c.nodes);
        std::vector<imu_eeprom_t> records(c.records, fresh_record());
        ASSERT_EQ(source.read_eeprom(nodes, records), c.read);
        if (!c.read) {
            continue;
        }
        for (std::size_t i = 0; i < c.nodes; ++i) {
            EXPECT_EQ(nodes[i].calibrate, listed[i].calibrate);
            EXPECT_EQ(nodes[i].time_step, listed[i].time_step);
            EXPECT_EQ(nodes[i].accel, listed[i].accel);
            EXPECT_EQ((records[i].device_flags & imu_device_accelerometer_only) != 0,
                      listed[i].accel);
            // The block of the node's range holds its accelerometer calibration.
            int matched = 0;
            // The record has four range blocks. The listed nodes use range 8, so a block with 8.0f
            // is the one that must hold slot 0: 0.5 for the first node, 100.5 for the second.
            for (int r = 0; r < 4; ++r) {
                if (records[i].range_accelerometer[r] == 8.0f) {
                    ++matched;
                    EXPECT_EQ(records[i].calibrate_accelerometer[r][0],
                              static_cast<float>(listed[i].calibrate[0]));
                }
            }
            // Without this, a record that has no block for range 8 would pass with nothing
            // compared.
            EXPECT_GT(matched, 0);
        }
    }
    bus source(nullptr);
    std::vector<configuration_node> nodes(1);
    std::vector<imu_eeprom_t> records(1);
    EXPECT_FALSE(source.read_eeprom(nodes, records)) << "no node list";
}

} // namespace
