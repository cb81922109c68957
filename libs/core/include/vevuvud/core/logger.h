#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "vevuvud/core/log.h"
#include "vevuvud/core/log_ring.h"

namespace vevuvud::log {

struct LoggerOptions {
    std::filesystem::path log_dir;          // daily files vevuvud.log.YYYY-MM-DD (UTC) go here
    LogFilter filter;                       // applies to all three outputs alike
    bool console_colours = true;            // colour the level on standard output
    core::LogRingHandle ring;               // may be null: no ring output
    std::size_t file_queue_capacity = 128000; // lines waiting for the file writer; more are dropped
};

class FileWriter;

// Keeps the process-wide logger installed. Destroying it uninstalls the logger, then lets the
// background writer finish every queued line and closes the file.
class LogGuard {
public:
    LogGuard(LogGuard&&) noexcept;
    LogGuard& operator=(LogGuard&&) noexcept;
    ~LogGuard();

private:
    friend std::expected<LogGuard, std::string> install_logger(LoggerOptions options);
    explicit LogGuard(std::shared_ptr<FileWriter> writer);

    std::shared_ptr<FileWriter> m_writer;
};

// True when NO_COLOR is set to a non-empty value.
bool no_color_requested();

// Installs the process-wide logger with three outputs: standard output, the daily UTC log file
// (written by one background thread) and the ring. Fails, with a one-line reason, when the log
// directory or today's file cannot be created or opened; nothing is installed then.
std::expected<LogGuard, std::string> install_logger(LoggerOptions options);

} // namespace vevuvud::log
