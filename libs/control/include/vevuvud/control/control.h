#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "vevuvud/config/config.h"
#include "vevuvud/config/live_config.h"
#include "vevuvud/core/log_ring.h"
#include "vevuvud/core/shutdown_signal.h"
#include "vevuvud/dicom/scu.h"
#include "vevuvud/queue/queue_store.h"

namespace vevuvud::control {

// How a route's destination is tested; the real one is dicom::echo.
using EchoFunction = std::function<std::expected<void, dicom::ScuError>(dicom::EchoRequest const&)>;

// What every request handler works with; all members are shared handles.
struct ControlState {
    std::filesystem::path config_path; // where PUT /api/config saves
    queue::QueueStoreHandle queue;
    config::LiveConfigHandle config;
    core::LogRingHandle logs;
    EchoFunction echo = dicom::echo;
};

// The HTTP control plane: the web console at "/" and the JSON API under "/api", on
// control.bind:control.port. Blocks until the shutdown signal is set, then stops accepting, lets
// requests in progress finish and returns. Fails at once, without listening, when the address
// cannot be resolved or bound.
std::expected<void, std::string> serve(ControlState state, config::ControlConfig const& control, core::ShutdownSignalHandle shutdown);

} // namespace vevuvud::control
