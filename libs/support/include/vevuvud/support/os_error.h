#pragma once

#include <cstring>
#include <string>

namespace vevuvud {

// An operating-system error number as operators see it everywhere in this program:
// "{description} (os error {n})", for example "No space left on device (os error 28)".
inline std::string os_error_text(int error)
{
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

} // namespace vevuvud
