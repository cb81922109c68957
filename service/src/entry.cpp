/*
 * Picks how the process runs from its arguments: service dispatch, or console mode, where start-up
 * is followed by the run routine until a stop signal. With neither flag, service dispatch is tried
 * first and console mode follows if it fails. Every failure becomes an Error printed as a report
 * on standard error, with exit status 1.
 */
#include "entry.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include "boot.h"
#include "run.h"
#include "service_host.h"
#include "vevuvud/config/config.h"

namespace vevuvud::service {

// Example: {"--console", "a.conf", "b.conf"} sets console and config_path "a.conf"; the later path
// is ignored, and "-" counts as a path because it is shorter than two characters.
CommandLine parse_command_line(std::vector<std::string> const& args)
{
    CommandLine line;
    for (auto const& arg : args) {
        if (arg == "--service")
            line.service = true;
        else if (arg == "--console")
            line.console = true;
        else if ((arg.size() < 2 || !arg.starts_with("--")) && !line.config_path)
            line.config_path = arg;
    }
    return line;
}

namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

std::expected<void, Error> console_main(std::filesystem::path const& config_path)
{
    // Block the stop signals before any thread exists so every thread inherits the mask and the
    // signal is taken only by the sigwait below, at a point where stopping is orderly.
    sigset_t signals = stop_signals();
    bool const signals_blocked = pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;

    auto state = boot(config_path);
    if (!state)
        return std::unexpected(state.error());

    // Called by run to wait for the stop request; it returns once SIGINT or SIGTERM is pending,
    // since both are blocked and taken only here by sigwait.
    StopWait stop = [signals, signals_blocked] {
        if (!signals_blocked)
            return; // cannot wait for a signal: stop at once rather than run unstoppable
        int received = 0;
        sigwait(&signals, &received);
    };
    return run(state->config, state->config_path, state->log_ring, stop);
}

int entry(std::vector<std::string> const& args)
{
    CommandLine line = parse_command_line(args);
    std::filesystem::path config_path = line.config_path.value_or(config::default_config_path());

    std::expected<void, Error> result;
    int exit_status = 0;
    // --service is checked first, so it wins over --console, and its dispatch failure is reported
    // with no console fallback.
    if (line.service) {
        if (auto dispatched = dispatch_service(); dispatched)
            exit_status = *dispatched;
        else
            result = std::unexpected(dispatched.error());
    } else if (line.console) {
        result = console_main(config_path);
    } else if (auto dispatched = dispatch_service(); dispatched) {
        exit_status = *dispatched;
    } else {
        std::cerr << "Service dispatch failed (running from console?): " << dispatched.error().message << "\n"
                  << "Tip: pass --console for interactive mode.\n";
        result = console_main(config_path);
    }

    if (!result) {
        std::cerr << format_error_report(result.error()) << std::flush;
        return 1;
    }
    return exit_status;
}

} // namespace vevuvud::service
