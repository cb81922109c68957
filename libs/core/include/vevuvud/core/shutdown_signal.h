#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vevuvud::core {

// A one-way flag, false until the run routine asks every task to stop. Tasks either poll it
// between units of work or sleep on it with a timeout so a stop wakes them at once. Thread-safe.
class ShutdownSignal {
public:
    void set()
    {
        {
            std::lock_guard lock(m_mutex);
            m_set = true;
        }
        m_cv.notify_all();
    }

    bool is_set() const
    {
        std::lock_guard lock(m_mutex);
        return m_set;
    }

    // Sleeps until the flag is set or the timeout passes. Returns the flag.
    template<typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_set; });
    }

    // Sleeps until the flag is set or the deadline passes. Returns the flag.
    template<typename Clock, typename Duration>
    bool wait_until(std::chrono::time_point<Clock, Duration> deadline) const
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_until(lock, deadline, [&] { return m_set; });
    }

    void wait() const
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_set; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_set = false;
};

using ShutdownSignalHandle = std::shared_ptr<ShutdownSignal>;

} // namespace vevuvud::core
