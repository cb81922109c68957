#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vevuvud::queue {

// Seconds a FAILED row waits after its last update before the next attempt:
// min(initial * 2^min(attempts, 16), max). The product saturates instead of wrapping, so a huge
// initial value waits for max rather than for a small wrapped-around number.
inline std::uint64_t backoff_delay_secs(std::uint64_t initial, std::uint64_t max, std::uint32_t attempts)
{
    // The exponent stops at 16 so the doubling cannot run away with a large attempt count.
    unsigned const exponent = std::min<std::uint32_t>(attempts, 16);
    std::uint64_t const limit = std::numeric_limits<std::uint64_t>::max() >> exponent;
    std::uint64_t const delay = initial > limit ? std::numeric_limits<std::uint64_t>::max() : initial << exponent;
    return std::min(delay, max);
}

} // namespace vevuvud::queue
