#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vevuvud::core {

// The most recent formatted log lines, for the web console. Bounded: pushing past the capacity
// drops the oldest line. Thread-safe; the lock is held for one push or one copy, never across I/O.
class LogRing {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 500;

    explicit LogRing(std::size_t capacity = DEFAULT_CAPACITY)
        : m_capacity(capacity)
    {
    }

    // Stores one line: invalid UTF-8 becomes U+FFFD, trailing white space (the line break
    // included) is dropped, and a line that ends up empty is not stored. A push that fails half
    // way (out of memory) leaves the ring poisoned: from then on lines are dropped and snapshots
    // are empty, while the other log outputs go on.
    void push(std::string_view line);

    // Every stored line, oldest first; empty when poisoned.
    std::vector<std::string> snapshot() const;

    std::size_t capacity() const { return m_capacity; }

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
    std::size_t m_capacity;
    bool m_poisoned = false;
};

using LogRingHandle = std::shared_ptr<LogRing>;

} // namespace vevuvud::core
