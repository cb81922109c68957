/*
 * Renders an Error two ways, a multi-line report for standard error and a single line for log
 * fields, both listing causes outermost first.
 */
#include "error.h"

namespace vevuvud::service {

std::string format_error_report(Error const& error)
{
    std::string out = "Error: " + error.message + "\n";
    if (!error.causes.empty()) {
        out += "\nCaused by:\n";
        for (auto const& cause : error.causes)
            out += "    " + cause + "\n";
    }
    return out;
}

std::string format_error_line(Error const& error)
{
    std::string out = error.message;
    for (auto const& cause : error.causes)
        out += ": " + cause;
    return out;
}

} // namespace vevuvud::service
