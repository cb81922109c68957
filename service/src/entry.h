#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace vevuvud::service {

struct CommandLine {
    bool service = false;                          // "--service" anywhere; wins over --console
    bool console = false;                          // "--console" anywhere
    std::optional<std::filesystem::path> config_path; // first argument not starting with "--" (or shorter than two)
};

// Arguments after the program name, compared exactly. Unknown "--" options are ignored.
CommandLine parse_command_line(std::vector<std::string> const& args);

// Console mode: start-up, then the run routine until SIGINT or SIGTERM, then the log flush.
std::expected<void, Error> console_main(std::filesystem::path const& config_path);

// The whole process: picks the mode, runs it, prints any error on standard error and returns the
// exit status (0 or 1).
int entry(std::vector<std::string> const& args);

} // namespace vevuvud::service
