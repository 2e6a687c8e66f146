/*
 * Keeps one mutex-guarded table of makers by name for the whole process, built on first use;
 * lookups share ownership of the stored immutable maker.
 */
#include "manager/service_maker.hpp"

#include <map>
#include <mutex>

namespace QTX::veltra {

namespace {

struct maker_registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const service_maker>> makers;
};

maker_registry& registry() {
    static maker_registry instance;
    return instance;
}

} // namespace

void register_service_maker(const std::string& name, service_maker maker) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A new object replaces the old pointer, so a caller still holding the earlier maker can
    // finish using it.
    r.makers[name] = std::make_shared<const service_maker>(std::move(maker));
}

std::shared_ptr<const service_maker> find_service_maker(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.makers.find(name);
    return found != r.makers.end() ? found->second : nullptr;
}

} // namespace QTX::veltra
