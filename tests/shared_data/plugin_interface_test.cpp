// The plug-in interfaces as a library built apart from the core sees them.
#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "shared_data/plugin/tracker_base.hpp"

#include <gtest/gtest.h>
#include <type_traits>

namespace {

using namespace QTX::veltra;

// The layout of every interface is its vtable alone: a data member would break every plug-in
// built against the previous layout.
template <typename Interface> constexpr bool holds_only_its_vtable() {
    return sizeof(Interface) == sizeof(void*) && std::is_polymorphic_v<Interface> &&
           std::has_virtual_destructor_v<Interface>;
}

static_assert(holds_only_its_vtable<plugin::base>());
static_assert(holds_only_its_vtable<exporter::base>());
static_assert(holds_only_its_vtable<tracker::base>());
static_assert(holds_only_its_vtable<source::base>());
static_assert(holds_only_its_vtable<plugin::implementation<exporter::base>>());
static_assert(std::is_abstract_v<plugin::implementation<source::base>>);

class minimal_exporter : public plugin::implementation<exporter::base> {
public:
    int get_plugin_api_version() const override { return plugin::ApiVersion; }
    std::string get_plugin_name() const override { return "minimal"; }
    std::string get_plugin_description() const override { return {}; }
    bool copy_take_to_state(const exporter_data&, std::unique_ptr<take::reader_base>&) override {
        return true;
    }
    bool write_state_to_file(const exporter_data&, std::unique_ptr<take::reader_base>&) override {
        return true;
    }
    int get_export_mode() const override { return exporter::ModeNode; }
    std::string get_export_options() const override { return {}; }
    std::unique_ptr<exporter::base> construct() const override {
        return std::make_unique<minimal_exporter>();
    }
};

TEST(PluginInterface, ImplementationSuppliesVersionAndDestroy) {
    auto* object = new minimal_exporter;
    plugin::base* as_base = object;
    EXPECT_EQ(as_base->get_api_version(), 100000);
    EXPECT_EQ(as_base->get_plugin_api_version(), 400200);
    EXPECT_NE(dynamic_cast<exporter::base*>(as_base), nullptr);
    EXPECT_EQ(dynamic_cast<tracker::base*>(as_base), nullptr);
    // destroy deletes through the virtual destructor; ASan reports a leak or a mismatch.
    as_base->destroy();
}

} // namespace
