#pragma once

// What the service main needs of the platform's service manager, and nothing more: start the
// dispatcher, register a control handler, report a status. The Windows implementation sits on
// the service control manager; on Linux, systemd's notify protocol plays the same part. This
// header uses only the standard library so that each implementation compiles on its own.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vevuvud::service {

inline constexpr std::string_view SERVICE_NAME = "Vevuvud";

// The values are those of the Windows API.
enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

namespace service_control {
inline constexpr std::uint32_t Stop = 0x1;
inline constexpr std::uint32_t Pause = 0x2;
inline constexpr std::uint32_t Continue = 0x3;
inline constexpr std::uint32_t Interrogate = 0x4;
inline constexpr std::uint32_t Shutdown = 0x5;
inline constexpr std::uint32_t AcceptStop = 0x1;
inline constexpr std::uint32_t AcceptShutdown = 0x4;
inline constexpr std::uint32_t NoError = 0;
inline constexpr std::uint32_t CallNotImplemented = 120; // ERROR_CALL_NOT_IMPLEMENTED
} // namespace service_control

// One status report. Type SERVICE_WIN32_OWN_PROCESS, checkpoint 0 and service exit code 0 are
// implied.
struct ServiceStatus {
    ServiceState state;
    std::uint32_t controls_accepted = 0;
    std::uint32_t wait_hint_ms = 0;
    std::uint32_t exit_code = 0;

    bool operator==(ServiceStatus const&) const = default;
};

// Called with each control code; returns the answer to give the manager.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;
// The service's main routine, called with the start arguments.
using ServiceMain = std::function<void(std::vector<std::string> const& arguments)>;

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Hands the process to the manager, which calls service_main; returns once the service has
    // stopped, with the exit status the process should end with. Fails at once when the process
    // was not started by this manager.
    virtual std::expected<int, Error> run_dispatcher(ServiceMain service_main) = 0;

    virtual std::expected<void, Error> register_handler(ControlHandler handler) = 0;

    virtual std::expected<void, Error> report(ServiceStatus const& status) = 0;
};

} // namespace vevuvud::service
