// An exporter whose write throws, built once per way of throwing: an exception class of the
// library's own (its what() and its destructor are code of this library) or an int.
#include "inert_exporter.hpp"
#include "shared_data/plugin/plugin_factory.hpp"

#include <exception>

namespace {

using namespace QTX::veltra;

#if defined(VELTRA_THROW_OWN_EXCEPTION)
class own_failure final : public std::exception {
public:
    const char* what() const noexcept override { return "the exporter of this library failed"; }
};
#endif

class thrower final : public test_plugin::inert_exporter<thrower> {
public:
#if defined(VELTRA_THROW_OWN_EXCEPTION)
    std::string get_plugin_name() const override {
        return "throws_own";
    }
#else
    std::string get_plugin_name() const override {
        return "throws_int";
    }
#endif
    bool copy_take_to_state(const exporter_data&, std::unique_ptr<take::reader_base>&) override {
        return true;
    }
    bool write_state_to_file(const exporter_data&, std::unique_ptr<take::reader_base>&) override {
#if defined(VELTRA_THROW_OWN_EXCEPTION)
        throw own_failure();
#else
        throw 42;
#endif
    }
};

std::unique_ptr<plugin::base> make() {
    return std::make_unique<thrower>();
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
