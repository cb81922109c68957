#pragma once

// The definition of QueueStore::locked, kept out of the public header so that callers of the store
// never see it; the store's source and its tests include it.

#include <exception>
#include <mutex>
#include <utility>

#include "vevuvud/queue/queue_store.h"

namespace vevuvud::queue {

template<typename Fn>
auto QueueStore::locked(Fn&& fn) -> decltype(fn(std::declval<sqlite3*>()))
{
    std::lock_guard lock(m_mutex);
    // After an exception in the middle of an operation the connection may hold a half-done
    // transaction or statement; refusing all later work is safer than guessing what is left.
    if (m_poisoned)
        return std::unexpected(QueueError::poisoned());
    try {
        return std::forward<Fn>(fn)(m_db);
    } catch (...) {
        m_poisoned = true;
        throw;
    }
}

} // namespace vevuvud::queue
