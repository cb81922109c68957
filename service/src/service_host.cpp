#include "service_host.h"

namespace vevuvud::service {

std::expected<void, Error> dispatch_service()
{
    // No service manager integration on this host yet: behave as a console start does under the
    // Windows dispatcher, which refuses a process it did not start.
    return std::unexpected(Error{ "IO error in winapi call", { "no service control manager is available on this host" } });
}

} // namespace vevuvud::service
