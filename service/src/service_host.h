#pragma once

#include <expected>

#include "error.h"

namespace vevuvud::service {

// Hands the process to the platform's service manager and returns once the service has stopped.
// Fails at once when the process was not started by a service manager.
std::expected<void, Error> dispatch_service();

} // namespace vevuvud::service
