#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

namespace QTX::bench {

// Runs `f` on the loop's thread, where the services' handlers run, and returns what it returned.
template <typename F> auto on_loop(boost::asio::io_context& context, F&& f) {
    std::promise<decltype(f())> result;
    boost::asio::post(context, [&] { result.set_value(f()); });
    return result.get_future().get();
}

// Runs `stop` (a service's stop) on the loop's thread and waits for it, then lets the loop run
// out and joins its thread: a service is stopped where its handlers run, as on the core thread.
template <typename Stop>
void stop_loop(boost::asio::io_context& context,
               boost::asio::executor_work_guard<boost::asio::io_context::executor_type>& guard,
               std::thread& loop, Stop&& stop) {
    std::promise<void> stopped;
    boost::asio::post(context, [&] {
        stop();
        stopped.set_value();
    });
    stopped.get_future().wait();
    guard.reset();
    context.stop();
    loop.join();
}

} // namespace QTX::bench
