#pragma once

#include <atomic>
#include <mutex>

#include "service_manager.h"

namespace vevuvud::service {

// The service manager on Linux: systemd's notify protocol. The process is a service when
// NOTIFY_SOCKET is set (Type=notify units); status reports become READY=1, STOPPING=1 and STATUS=
// lines, SIGTERM and SIGINT become the stop control, and the exit status is the one STOPPED
// reported.
class SystemdServiceManager final : public ServiceManager {
public:
    std::expected<int, Error> run_dispatcher(ServiceMain service_main) override;
    std::expected<void, Error> register_handler(ControlHandler handler) override;
    std::expected<void, Error> report(ServiceStatus const& status) override;

private:
    std::mutex m_mutex;
    ControlHandler m_handler;
    int m_exit_code = 1; // until STOPPED says otherwise
};

} // namespace vevuvud::service
