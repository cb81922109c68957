#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vevuvud::core {

namespace detail {

template<typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap)
        : capacity(cap)
    {
    }

    std::mutex mutex;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

} // namespace detail

template<typename T>
class ChannelReceiver;

// Sending side of a bounded multi-producer, single-consumer channel. Copies are further senders;
// the receiver sees the end of the stream once every sender is gone and the queue is drained.
// Thread-safe.
template<typename T>
class ChannelSender {
public:
    ChannelSender(ChannelSender const& other)
        : m_state(other.m_state)
    {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }

    ChannelSender(ChannelSender&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }

    ChannelSender& operator=(ChannelSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }

    ~ChannelSender() { reset(); }

    // Blocks while the channel is full. Returns false (and drops value) once the receiver is gone.
    bool send(T value)
    {
        if (!m_state)
            return false;
        std::unique_lock lock(m_state->mutex);
        m_state->not_full.wait(lock, [&] {
            return !m_state->receiver_alive || m_state->items.size() < m_state->capacity;
        });
        if (!m_state->receiver_alive)
            return false;
        m_state->items.push_back(std::move(value));
        m_state->not_empty.notify_one();
        return true;
    }

    // Gives up this sending side early (as destroying it would).
    void reset()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            if (--m_state->senders == 0)
                m_state->not_empty.notify_all();
        }
        m_state.reset();
    }

private:
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }

    template<typename U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// Receiving side; move-only, one consumer.
template<typename T>
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
    ChannelReceiver(ChannelReceiver const&) = delete;
    ChannelReceiver& operator=(ChannelReceiver const&) = delete;

    ~ChannelReceiver()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->not_full.notify_all();
    }

    // Blocks until an item arrives. std::nullopt once every sender is gone and nothing is left.
    std::optional<T> recv()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->not_empty.wait(lock, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        if (m_state->items.empty())
            return std::nullopt;
        T value = std::move(m_state->items.front());
        m_state->items.pop_front();
        m_state->not_full.notify_one();
        return value;
    }

private:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    template<typename U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// A bounded channel holding at most capacity items (capacity >= 1).
template<typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return { ChannelSender<T>(state), ChannelReceiver<T>(state) };
}

} // namespace vevuvud::core
