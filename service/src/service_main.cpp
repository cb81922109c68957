#include "service_main.h"

#include <iostream>
#include <memory>
#include <optional>

#include "boot.h"
#include "run.h"
#include "vevuvud/config/config.h"
#include "vevuvud/core/log.h"
#include "vevuvud/core/shutdown_signal.h"

namespace vevuvud::service {

namespace {

constexpr char const* TARGET = "vevuvud::windows_service";

void report_failure(Error const& error)
{
    // A service has no console, so this line is usually lost; it is the last resort.
    std::cerr << "Vevuvud service failed: " << error.message << "\n" << std::flush;
}

} // namespace

std::uint32_t answer_control(std::uint32_t control, std::function<void()> const& request_stop)
{
    switch (control) {
    case service_control::Stop:
    case service_control::Shutdown:
        request_stop();
        return service_control::NoError;
    case service_control::Interrogate:
        return service_control::NoError;
    default:
        return service_control::CallNotImplemented;
    }
}

void service_main(ServiceManager& manager, std::vector<std::string> const&)
{
    auto stop_flag = std::make_shared<core::ShutdownSignal>();
    if (auto registered = manager.register_handler([stop_flag](std::uint32_t control) {
            return answer_control(control, [&] { stop_flag->set(); });
        });
        !registered)
        return report_failure(registered.error());

    if (auto reported = manager.report({ ServiceState::StartPending, 0, 10000, 0 }); !reported)
        return report_failure(reported.error());

    std::uint32_t exit_code = 0;
    {
        // The service always runs on the default configuration path, whatever its command line says.
        auto state = boot(config::default_config_path());
        if (!state) {
            // Without a log there is nothing to run with; say so and stop as a failed service.
            report_failure(state.error());
            exit_code = 1;
        } else {
            if (auto reported = manager.report(
                    { ServiceState::Running, service_control::AcceptStop | service_control::AcceptShutdown, 0, 0 });
                !reported)
                return report_failure(reported.error());

            StopWait stop = [stop_flag] {
                stop_flag->wait();
                log::info(TARGET, "Windows Service stop requested by SCM");
            };
            if (auto result = run(state->config, state->config_path, state->log_ring, stop); !result) {
                log::error(TARGET, "Service run failed", { log::field("error", format_error_line(result.error())) });
                exit_code = 1;
            }
        }
        // Leaving this block releases the log writer and flushes the log file.
    }

    if (auto reported = manager.report({ ServiceState::StopPending, 0, 30000, 0 }); !reported)
        return report_failure(reported.error());
    if (auto stopped = manager.report({ ServiceState::Stopped, 0, 0, exit_code }); !stopped)
        return report_failure(stopped.error());
}

} // namespace vevuvud::service
