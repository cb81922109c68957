/*
 * Picks the platform's service manager (the Windows service control manager or systemd) and runs
 * service_main under its dispatcher; the manager is a local here, so the reference the lambda
 * captures stays valid for the whole dispatch.
 */
#include "service_host.h"

#include <memory>

#include "service_main.h"

#ifdef _WIN32
namespace vevuvud::service {
std::unique_ptr<ServiceManager> make_windows_service_manager();
}
#else
#include "systemd_service_manager.h"
#endif

namespace vevuvud::service {

std::expected<int, Error> dispatch_service()
{
#ifdef _WIN32
    std::unique_ptr<ServiceManager> manager = make_windows_service_manager();
#else
    std::unique_ptr<ServiceManager> manager = std::make_unique<SystemdServiceManager>();
#endif
    ServiceManager& ref = *manager;
    return manager->run_dispatcher([&ref](std::vector<std::string> const& arguments) { service_main(ref, arguments); });
}

} // namespace vevuvud::service
