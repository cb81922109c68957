/*
 * Tests the bounded channel's blocking, ordering and disconnect rules, ShutdownSignal waking all
 * of its waiters, and Task reporting a thrown exception as an error from join.
 */
#include "vevuvud/core/bounded_channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vevuvud/core/shutdown_signal.h"
#include "vevuvud/core/task.h"

using namespace std::chrono_literals;
using vevuvud::core::make_channel;

TEST(BoundedChannel, ReceiverDrainsEverythingSentBeforeLastSenderLeaves)
{
    auto [tx, rx] = make_channel<int>(64);
    std::vector<std::thread> producers;
    // Value p*1000+i puts producer p's items in [p*1000, p*1000+99], so v/1000 later recovers the
    // producer.
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([sender = tx, p]() mutable {
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE(sender.send(p * 1000 + i));
        });
    }
    // Each producer holds its own copy of tx. Dropping the original leaves those copies as the
    // only senders, so recv can end once every producer thread finishes.
    tx.reset();

    std::vector<int> seen;
    auto consumer = std::async(std::launch::async, [&] {
        while (auto value = rx.recv())
            seen.push_back(*value);
    });
    for (auto& t : producers)
        t.join();
    // A recv that never returns empty after the last sender leaves shows up here as a timeout, not
    // as a hung test.
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready) << "recv did not end after every sender left";
    ASSERT_EQ(seen.size(), 400u);
    // Each producer's items arrive in the order it sent them.
    for (int p = 0; p < 4; ++p) {
        int last = -1;
        for (int v : seen) {
            if (v / 1000 == p) {
                EXPECT_GT(v, last);
                last = v;
            }
        }
    }
}

// Capacity 2 is filled by the first two sends, so the third must block inside the producer thread.
TEST(BoundedChannel, SendBlocksWhileFullAndResumesWhenReceiverTakesOne)
{
    auto [tx, rx] = make_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    std::atomic<bool> third_sent{ false };
    std::thread producer([&, sender = tx]() mutable {
        sender.send(3);
        third_sent = true;
    });
    // Gives the blocked send 100 ms in which it must not complete.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third_sent.load()) << "send went through on a full channel";
    // Taking one item frees a slot, which lets the third send finish before join.
    EXPECT_EQ(rx.recv(), 1);
    producer.join();
    EXPECT_TRUE(third_sent.load());
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
}

TEST(BoundedChannel, SendFailsOnceReceiverIsGoneEvenWhenBlocked)
{
    auto channel = make_channel<int>(1);
    auto tx = std::move(channel.first);
    // The optional lets the test destroy the receiver while a send is blocked on it.
    std::optional<vevuvud::core::ChannelReceiver<int>> rx(std::move(channel.second));
    ASSERT_TRUE(tx.send(1));
    // With capacity 1 already full, this send blocks until the receiver goes away.
    auto blocked = std::async(std::launch::async, [sender = tx]() mutable { return sender.send(2); });
    std::this_thread::sleep_for(50ms);
    rx.reset();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(tx.send(3));
}

TEST(ShutdownSignal, WaitForWakesEveryWaiterWhenSet)
{
    vevuvud::core::ShutdownSignal signal;
    // An unset signal times out and returns false.
    EXPECT_FALSE(signal.wait_for(10ms));
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return signal.wait_for(30s); }));
    signal.set();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    EXPECT_TRUE(signal.is_set());
}

TEST(Task, ExceptionInBodyIsReportedByJoinAsPanic)
{
    vevuvud::core::Task ok([] {});
    EXPECT_TRUE(ok.join().has_value());

    vevuvud::core::Task failing([] { throw std::runtime_error("disk on fire"); });
    auto joined = failing.join();
    ASSERT_FALSE(joined.has_value());
    // The thrown message is carried through, prefixed with "task panicked: ".
    EXPECT_EQ(joined.error(), "task panicked: disk on fire");
}
