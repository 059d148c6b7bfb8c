/*
 * Runs EncoderQueue with jobs from Gate, which park until the test opens it. These jobs show how
 * many slots are busy, whether a waiting job can be withdrawn, and what stop does to queued work.
 * Gate keeps all its counters under one mutex and notifies on every change, so the test thread can
 * block until an exact count of jobs is running or done. Each test opens the gate before
 * returning, so the queue's own threads are not left blocked on the gate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/encoder_queue.hpp"

using namespace selvane::media;

namespace {

// Jobs that block until released, counting how many run at once.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    int done = 0;
    bool open = false;

    // running is raised and notified before the wait, so waitRunning sees the job as soon as it
    // holds a slot.
    EncoderQueue::Job job() {
        return [this] {
            std::unique_lock lk(mu);
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait(lk, [&] { return open; });
            --running;
            ++done;
            cv.notify_all();
        };
    }
    void waitRunning(int n) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return running == n; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    void waitDone(int n) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done == n; });
    }
};

TEST(EncoderQueue, NoMoreThanItsSlotsRunAtOnce) {
    Gate gate;
    EncoderQueue q(2);
    // submit returns a nonzero id on success; the stop test treats 0 as a refusal.
    for (int i = 0; i < 5; ++i) ASSERT_NE(q.submit(gate.job()), 0u);
    gate.waitRunning(2);
    EXPECT_EQ(q.waiting(), 3u);
    EXPECT_EQ(q.running(), 2u);
    gate.release();
    gate.waitDone(5);
    EXPECT_EQ(gate.most, 2);
}

TEST(EncoderQueue, OnlyAWaitingJobCanBeWithdrawn) {
    Gate gate;
    EncoderQueue q(1);
    auto first = q.submit(gate.job());
    gate.waitRunning(1);
    bool ranSecond = false;
    auto second = q.submit([&] { ranSecond = true; });
    EXPECT_FALSE(q.withdraw(first)) << "a running job stays where it is";
    // A waiting job comes back as a callable the caller may run itself; a second withdraw of the
    // same id finds nothing.
    auto job = q.withdraw(second);
    ASSERT_TRUE(job);
    EXPECT_FALSE(q.withdraw(second)) << "withdrawn once";
    job();
    EXPECT_TRUE(ranSecond);
    EXPECT_EQ(q.waiting(), 0u);
    gate.release();
    gate.waitDone(1);
}

TEST(EncoderQueue, StopDropsWaitingJobsAndRefusesNewOnes) {
    Gate gate;
    EncoderQueue q(1);
    q.submit(gate.job());
    gate.waitRunning(1);
    std::atomic<bool> ranDropped{false};
    q.submit([&] { ranDropped = true; });
    std::thread stopper([&] { q.stop(); });
    // A refused submit means the stop has already dropped the waiting jobs.
    while (q.submit([] {}) != 0) std::this_thread::yield();
    gate.release();
    stopper.join();
    EXPECT_EQ(gate.done, 1);
    EXPECT_FALSE(ranDropped);
}

}  // namespace
