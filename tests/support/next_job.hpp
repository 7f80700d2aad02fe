// Takes the next job off Korvane's queue on the calling thread. A job's reply holds its connection, which must be let
// go of while the App lives: left inside a future, the job would be released on asio's system thread, perhaps after
// the test has ended and the App with it.
#pragma once

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "core/app.hpp"

inline std::optional<Job> nextJob(App& app, std::chrono::milliseconds timeout) {
    auto f = app.jobs.async_receive(boost::asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return f.get();
}
