// An exporter whose factory throws, built once per way of throwing: an exception class of the
// library's own (its what() is code of this library), an int, or an int only once the first
// object (the one the registry probes) has been made.
#include "inert_exporter.hpp"
#include "shared_data/plugin/plugin_factory.hpp"

#include <exception>

namespace {

using namespace QTX::veltra;

#if defined(VELTRA_THROW_OWN_EXCEPTION)
class own_failure final : public std::exception {
public:
    const char* what() const noexcept override { return "the factory of this library failed"; }
};
#endif

class thrower final : public test_plugin::inert_exporter<thrower> {
public:
    std::string get_plugin_name() const override { return "thrower"; }
};

std::unique_ptr<plugin::base> make() {
#if defined(VELTRA_THROW_OWN_EXCEPTION)
    throw own_failure();
#elif defined(VELTRA_THROW_INT)
    throw 42;
#else
    static bool probed = false;
    if (probed) {
        throw 42;
    }
    probed = true;
    return std::make_unique<thrower>();
#endif
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
