#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vevuvud::service {

// The one error that travels up to the process entry: what failed, then the underlying causes,
// outermost first. Printed as "Error: {message}" and, when there are causes, a blank line,
// "Caused by:" and one indented line per cause.
struct Error {
    std::string message;
    std::vector<std::string> causes;

    Error with_context(std::string context) &&
    {
        causes.insert(causes.begin(), std::move(message));
        message = std::move(context);
        return std::move(*this);
    }
};

std::string format_error_report(Error const& error);

// The message and its causes on one line, "message: cause: cause", for log fields.
std::string format_error_line(Error const& error);

} // namespace vevuvud::service
