#pragma once

#include <ostream>

#include "vevuvud/config/config.h"

namespace vevuvud::config {

// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows the
// configuration as JSON rather than as raw bytes.
inline void PrintTo(ProxyConfig const& config, std::ostream* out)
{
    *out << to_json_text(config);
}

} // namespace vevuvud::config
