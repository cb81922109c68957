#pragma once

#include <expected>

#include "error.h"

namespace vevuvud::service {

// Hands the process to the platform's service manager and returns, once the service has
// stopped, the exit status the process should end with. Fails at once when the process was not
// started by a service manager.
std::expected<int, Error> dispatch_service();

} // namespace vevuvud::service
