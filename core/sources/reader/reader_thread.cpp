/*
 * Carries requests from callers to the reader thread and answers back through shared flags. A
 * request clears the flag that will hold the answer, sets the flag the thread waits on, then waits
 * for the answer within the bound. However the body ends, operator() runs exit_sequence, which
 * gives each flag a final value so that no caller is left waiting.
 */
#include "sources/reader/reader_thread.hpp"

#include "configuration/data_source.hpp"
#include "devices/pipeline/pipeline.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <exception>

namespace QTX::veltra {

reader_thread::reader_thread(std::unique_ptr<source::base> source, std::shared_ptr<shared_data> hub,
                             const configuration_node_value& node,
                             std::chrono::nanoseconds wait_bound)
    : source_(std::move(source)), hub_(std::move(hub)), node_(node), wait_bound_(wait_bound) {}

reader_thread::~reader_thread() {
    if (is_valid_key(key_) && hub_) {
        hub_->set_state(key_, false, false);
        key_ = 0;
    }
}

bool reader_thread::close() {
    // Set first, so that a thread woken by the stop or start flag below already finds itself
    // terminating.
    terminate_.set(true);
    reading_.set(false);
    stop_.set(true);
    connected_.set(false);
    start_.set(false);
    return true;
}

bool reader_thread::start() {
    if (!is_connected() || is_reading()) {
        return false;
    }
    // Clearing comes first, or the wait below would take the old "not reading" for the answer.
    // stop_ must be false before start_ is set, because the thread checks it right after waking.
    reading_.clear();
    stop_.set(false);
    start_.set(true);
    return reading_.block_until(true, wait_bound_);
}

bool reader_thread::stop() {
    if (!is_reading()) {
        return false;
    }
    reading_.clear();
    start_.clear();
    stop_.set(true);
    return reading_.block_until(false, wait_bound_);
}

bool reader_thread::is_connected() {
    if (terminating()) {
        return false;
    }
    return connected_.block_until(true, wait_bound_);
}

bool reader_thread::is_reading() {
    return is_connected() && reading_.block_until(true, wait_bound_);
}

bool reader_thread::is_terminated() {
    if (!terminating()) {
        return false;
    }
    return terminated_.block_until(true, wait_bound_);
}

bool reader_thread::is_connect_pending() {
    return !terminating() && !connected_.is_set();
}

bool reader_thread::operator()() {
    try {
        run();
    } catch (const std::exception& e) {
        log::log_error(e.what());
    } catch (...) {
        log::log_error("unknown exception");
    }
    exit_sequence();
    return true;
}

void reader_thread::exit_sequence() {
    // Never let a failing source keep the flags from their final state: waiters depend on it.
    try {
        source_->close_source();
    } catch (...) {
        log::log_error("unknown exception");
    }
    if (is_valid_key(key_)) {
        hub_->set_state(key_, false, false);
    }
    close();
    terminated_.set(true);
}

} // namespace QTX::veltra
