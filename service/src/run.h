#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "error.h"
#include "vevuvud/config/config.h"
#include "vevuvud/core/log_ring.h"

namespace vevuvud::service {

// Blocks the calling thread until the mode asks the proxy to stop (console: SIGINT or SIGTERM;
// service: the manager's stop control). Returning at once means "stop now".
using StopWait = std::function<void()>;

// The run routine: prepares the data and staging directories, opens and recovers the queue,
// starts the long-running tasks, waits for stop, then stops the tasks in order and returns.
// Fails only during preparation, before anything listens; once the tasks run it returns success.
std::expected<void, Error> run(config::ProxyConfig config, std::filesystem::path const& config_path,
    core::LogRingHandle log_ring, StopWait const& stop);

} // namespace vevuvud::service
