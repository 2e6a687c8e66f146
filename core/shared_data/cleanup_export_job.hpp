#pragma once

#include "shared_data/plugin/exporter_base.hpp"
#include "takes/info/take_info.hpp"

#include <functional>
#include <memory>
#include <string>

namespace QTX::veltra {

// The job a stopped take leaves on the hub's job thread: clean the take up, then export it when
// an exporter came along. Copies share one state, so the pool may copy the job freely.
class cleanup_and_export_take_functor {
public:
    using call_type =
        std::function<bool(take::info&, const std::string&, std::unique_ptr<exporter::base>&)>;

    struct state {
        call_type call;
        take::info info;
        std::string pattern;
        std::unique_ptr<exporter::base> exporter;
    };

    explicit cleanup_and_export_take_functor(std::shared_ptr<state> job) : state_(std::move(job)) {}

    // Nothing escapes the job thread: an exception is logged and the job ends.
    void operator()() const;

private:
    std::shared_ptr<state> state_;
};

} // namespace QTX::veltra
