#pragma once

#include <string>
#include <vector>

#include "service_manager.h"

namespace vevuvud::service {

// The service's life under a service manager: register the control handler, report
// START_PENDING, start up on the default configuration path, report RUNNING, run until a stop or
// shutdown control, report STOP_PENDING and STOPPED with exit code 0 (or 1 when the run failed).
// Stop and shutdown set the stop flag, interrogate does nothing, any other control is answered
// ERROR_CALL_NOT_IMPLEMENTED. Start arguments are ignored. Failures of the manager itself end it
// with "Vevuvud service failed: ..." on standard error.
void service_main(ServiceManager& manager, std::vector<std::string> const& arguments);

// The control handler service_main registers: sets the flag on stop and shutdown.
std::uint32_t answer_control(std::uint32_t control, std::function<void()> const& request_stop);

} // namespace vevuvud::service
