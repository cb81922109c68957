/*
 * Implements the service-manager interface over systemd's notify protocol. run_dispatcher runs the
 * service main on the calling thread while a watcher thread turns each SIGTERM or SIGINT into a
 * Stop call on whichever handler is registered at that moment. report sends notify text and
 * records the exit code carried by Stopped, which run_dispatcher returns; the mutex guards the
 * handler and that code across both threads.
 */
#include "systemd_service_manager.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace vevuvud::service {

namespace {

std::string notify_text(ServiceStatus const& status)
{
    switch (status.state) {
    case ServiceState::StartPending:
        return "STATUS=Starting";
    case ServiceState::Running:
        return "READY=1\nSTATUS=Running";
    case ServiceState::StopPending:
        return "STOPPING=1\nSTATUS=Stopping";
    case ServiceState::Stopped:
        return fmt::format("STATUS=Stopped (exit code {})", status.exit_code);
    }
    return "STATUS=Unknown";
}

} // namespace

std::expected<int, Error> SystemdServiceManager::run_dispatcher(ServiceMain service_main)
{
    char const* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || socket[0] == '\0')
        return std::unexpected(Error{ "not started by systemd: NOTIFY_SOCKET is not set", {} });

    // The stop signals are taken by a watcher thread only; every other thread inherits the block.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // The mask is set before the watcher is spawned so the watcher inherits it too; sigtimedwait
    // only picks up signals that are blocked.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return std::unexpected(Error{ "cannot block the stop signals", {} });

    std::atomic<bool> done{ false };
    std::thread watcher([&] {
        timespec const tick{ 0, 200'000'000 };
        while (!done.load()) {
            // Each wait lasts at most 200 ms so the loop notices done soon after the service main
            // returns; a timeout or interruption returns -1 and simply loops.
            if (sigtimedwait(&signals, nullptr, &tick) < 0)
                continue;
            ControlHandler handler;
            {
                std::lock_guard lock(m_mutex);
                // The handler is copied under the lock and called outside it, so a handler that
                // calls register_handler or report does not deadlock on the non-recursive m_mutex.
                handler = m_handler;
            }
            if (handler)
                handler(service_control::Stop);
        }
    });
    service_main({});
    done.store(true);
    watcher.join();
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

std::expected<void, Error> SystemdServiceManager::register_handler(ControlHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
    return {};
}

std::expected<void, Error> SystemdServiceManager::report(ServiceStatus const& status)
{
    if (status.state == ServiceState::Stopped) {
        std::lock_guard lock(m_mutex);
        m_exit_code = static_cast<int>(status.exit_code);
    }
    int rc = sd_notify(0, notify_text(status).c_str());
    if (rc < 0)
        return std::unexpected(Error{ "cannot notify systemd", { fmt::format("sd_notify failed: error {}", -rc) } });
    return {};
}

} // namespace vevuvud::service
