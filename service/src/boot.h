#pragma once

#include <expected>
#include <filesystem>

#include "error.h"
#include "vevuvud/config/config.h"
#include "vevuvud/core/log_ring.h"
#include "vevuvud/core/logger.h"

namespace vevuvud::service {

// What start-up hands to the mode's main routine. The log guard is declared first so that it is
// released last, after everything that may still log.
struct BootState {
    log::LogGuard log_guard;
    config::ProxyConfig config;
    std::filesystem::path config_path;
    core::LogRingHandle log_ring;
};

// Loads the configuration (falling back to the built-in defaults, never fatal), creates the log
// directory, installs the logger with its three outputs and logs the start-up line. Fails only
// when the log file cannot be opened.
std::expected<BootState, Error> boot(std::filesystem::path const& config_path);

} // namespace vevuvud::service
