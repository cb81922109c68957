#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "vevuvud/config/config.h"

namespace vevuvud::config {

// The running configuration shared by the router, the forward worker and the control plane.
// Readers take a copy under the shared lock; a replacement swaps the whole value under the
// exclusive lock. Neither lock is ever held across I/O. Thread-safe.
class LiveConfig {
public:
    explicit LiveConfig(ProxyConfig config)
        : m_config(std::move(config))
    {
    }

    ProxyConfig snapshot() const
    {
        std::shared_lock lock(m_mutex);
        return m_config;
    }

    QueueConfig queue() const
    {
        std::shared_lock lock(m_mutex);
        return m_config.queue;
    }

    void replace(ProxyConfig config)
    {
        std::unique_lock lock(m_mutex);
        m_config = std::move(config);
    }

private:
    mutable std::shared_mutex m_mutex;
    ProxyConfig m_config;
};

using LiveConfigHandle = std::shared_ptr<LiveConfig>;

} // namespace vevuvud::config
