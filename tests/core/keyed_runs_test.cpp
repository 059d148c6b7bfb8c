// Start locks, runs and holds by key: a held key refuses starts until its
// last hold goes, stops cancel and wait for exactly their runs, and a run's
// end (its handle going) is what the stops wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "core/keyed_runs.hpp"

using namespace selvane;
using namespace std::chrono_literals;

TEST(KeyedRuns, AHoldRefusesStartsOfItsKeyUntilTheLastHoldGoes) {
    KeyedRuns runs;
    auto before = runs.start("/a");
    ASSERT_TRUE(before);
    std::optional<KeyedRuns::Hold> outer(runs.hold("/a"));
    {
        auto inner = runs.hold("/a");
        EXPECT_FALSE(runs.start("/a"));
        EXPECT_TRUE(runs.start("/b"));
    }
    EXPECT_TRUE(runs.held("/a"));
    EXPECT_FALSE(runs.start("/a"));
    // A run registered before the hold is not touched by it.
    EXPECT_FALSE(before.ctx().done());
    KeyedRuns::Hold moved = std::move(*outer);
    outer.reset();
    EXPECT_FALSE(runs.start("/a"));
    moved = KeyedRuns::Hold();
    EXPECT_FALSE(runs.held("/a"));
    EXPECT_TRUE(runs.start("/a"));
}

TEST(KeyedRuns, AStopOfAKeyCancelsItsRunsOnceAndWaitsForTheirEnd) {
    KeyedRuns runs;
    std::atomic<int> withdrawn{0};
    auto a1 = std::make_shared<KeyedRuns::Run>(runs.start("/a", [&] { ++withdrawn; }));
    auto a2 = runs.start("/a");
    auto b = runs.start("/b");
    // The worker of a1 ends it once its context is cancelled.
    std::thread worker([a1] {
        a1->ctx().wait();
        std::this_thread::sleep_for(20ms);
        a1->end();
    });
    // a2 ends from the thread that cancels it: its cancel action ends it.
    auto stopped = std::async(std::launch::async, [&] { return runs.stopKey("/a", 5s); });
    ASSERT_TRUE(a2.ctx().waitFor(5s));
    a2.end();
    EXPECT_TRUE(stopped.get());
    worker.join();
    EXPECT_EQ(withdrawn.load(), 1);
    EXPECT_TRUE(a1->done().done());
    EXPECT_EQ(runs.size("/a"), 0u);
    EXPECT_FALSE(b.ctx().done());
    EXPECT_EQ(runs.size(), 1u);
    // Cancelled before, a run is not cancelled again.
    EXPECT_TRUE(runs.cancel(b.serial()));
    EXPECT_FALSE(runs.cancel(b.serial()));
    EXPECT_FALSE(runs.stopKey("/b", 10ms));
    b.end();
    EXPECT_TRUE(runs.stopKey("/b", 0ms));
}

TEST(KeyedRuns, ACancelActionMayEndTheRunItCancels) {
    KeyedRuns runs;
    // A queued run withdrawn from its queue ends at once, on the stopping thread.
    auto run = std::make_shared<KeyedRuns::Run>();
    *run = runs.start("/a", [run] { run->end(); });
    EXPECT_TRUE(runs.stopKey("/a", 1s));
    EXPECT_TRUE(run->done().done());
}

TEST(KeyedRuns, StopAllRefusesLaterStartsAndWaitsForEveryRun) {
    KeyedRuns runs;
    auto a = runs.start("/a");
    auto b = runs.start("/b");
    std::thread ender([&] {
        ASSERT_TRUE(a.ctx().waitFor(5s));
        ASSERT_TRUE(b.ctx().waitFor(5s));
        a.end();
        b.end();
    });
    EXPECT_TRUE(runs.stopAll(5s));
    ender.join();
    EXPECT_TRUE(runs.stopping());
    EXPECT_FALSE(runs.start("/c"));
    EXPECT_TRUE(runs.stopAll(0ms));
    EXPECT_EQ(runs.size(), 0u);
}

TEST(KeyedLocks, OneKeyAtATimeAndNoEntryOutlivesItsUsers) {
    KeyedLocks locks;
    auto held = locks.lock("/a");
    std::atomic<bool> took{false};
    std::thread waiter([&] {
        auto g = locks.lock("/a");
        took = true;
    });
    {
        auto other = locks.lock("/b");  // another key does not wait
        EXPECT_EQ(locks.size(), 2u);
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(took.load());
    held = KeyedLocks::Guard();
    waiter.join();
    EXPECT_TRUE(took.load());
    EXPECT_EQ(locks.size(), 0u);
}
