// An io_context run on a thread of its own until stop() or the end of the scope, so a test that fails half-way
// still stops and joins it instead of ending the process on a joinable std::thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

class IoThread {
public:
    explicit IoThread(boost::asio::io_context& io) : io_(io), thread_([&io] {
        auto work = boost::asio::make_work_guard(io);
        io.run();
    }) {}
    ~IoThread() { stop(); }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    void stop() {
        if (!thread_.joinable()) return;
        io_.stop();
        thread_.join();
    }

private:
    boost::asio::io_context& io_;
    std::thread thread_;
};
