#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace vevuvud::core {

// A long-running task on its own thread. An exception escaping the body does not take the
// process down: it is kept and reported by join() as "task panicked: {what}", the way a failed
// task is reported everywhere else.
class Task {
public:
    Task() = default;

    template<typename Body>
    explicit Task(Body body)
        : m_outcome(std::make_shared<std::string>())
        , m_thread([outcome = m_outcome, body = std::move(body)]() mutable {
            try {
                body();
            } catch (std::exception const& error) {
                *outcome = std::string("task panicked: ") + error.what();
            } catch (...) {
                *outcome = "task panicked: unknown exception";
            }
        })
    {
    }

    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    ~Task()
    {
        if (m_thread.joinable())
            m_thread.join();
    }


    // Waits for the body to end. An error when it ended by an exception; also when there is no
    // task to join.
    std::expected<void, std::string> join()
    {
        if (!m_thread.joinable())
            return std::unexpected(std::string("task join error: task was never started"));
        m_thread.join();
        if (!m_outcome->empty())
            return std::unexpected(*m_outcome);
        return {};
    }

private:
    std::shared_ptr<std::string> m_outcome;
    std::thread m_thread;
};

} // namespace vevuvud::core
