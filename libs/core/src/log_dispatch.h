#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vevuvud/core/log.h"

namespace spdlog {
class logger;
}

namespace vevuvud::log {

// The installed logger: the filter and the spdlog logger that fans each line out to the console,
// the file writer and the ring.
struct Dispatch {
    LogFilter filter;
    std::shared_ptr<spdlog::logger> logger;
    // One event passes through all outputs before the next begins, so console, file and ring
    // list events from different threads in the same order.
    mutable std::mutex order;

    void write(Level level, std::string payload) const;
};

std::shared_ptr<Dispatch const> current_dispatch();
void set_dispatch(std::shared_ptr<Dispatch const> dispatch);

std::string format_timestamp(std::chrono::system_clock::time_point time);
std::string format_payload(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

} // namespace vevuvud::log
