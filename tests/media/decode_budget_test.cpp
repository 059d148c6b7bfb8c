#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/decode_budget.hpp"

using namespace selvane::media;

namespace {

// Admissions in the order they happened, each held until the test lets go.
struct Admissions {
    explicit Admissions(DecodeBudget& b) : budget(b) {}

    DecodeBudget& budget;
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::thread> threads;
    std::atomic<int> letGo{0};

    // Starts a decode of `bytes` on its own thread and returns once it waits
    // or runs; it ends when letGo reaches `endsAt`.
    void start(const std::string& name, int64_t bytes, int endsAt) {
        size_t waitingBefore = budget.waiting();
        size_t admittedBefore = admitted();
        threads.emplace_back([this, name, bytes, endsAt] {
            auto grant = budget.admit(bytes);
            {
                std::lock_guard lk(mu);
                order.push_back(name);
            }
            while (letGo.load() < endsAt) std::this_thread::yield();
        });
        while (budget.waiting() == waitingBefore && admitted() == admittedBefore) std::this_thread::yield();
    }
    size_t admitted() {
        std::lock_guard lk(mu);
        return order.size();
    }
    // Lets the decodes that end at `step` go and waits until `count` have
    // been admitted.
    void release(int step, size_t count) {
        letGo = step;
        while (admitted() < count) std::this_thread::yield();
    }
    std::vector<std::string> finish() {
        letGo = 1000;
        for (auto& t : threads) t.join();
        return order;
    }
};

TEST(DecodeBudget, DecodesRunWhileTheirBytesFitAndWaitInArrivalOrder) {
    DecodeBudget budget(10);
    Admissions a{budget};
    a.start("six", 6, 1);
    a.start("another six", 6, 2);  // does not fit beside the first
    a.start("three", 3, 2);        // would fit, but arrived after a waiting one
    EXPECT_EQ(a.admitted(), 1u);
    EXPECT_EQ(budget.waiting(), 2u);
    a.release(1, 3);  // both waiting ones fit together
    EXPECT_EQ(a.finish(), (std::vector<std::string>{"six", "another six", "three"}));
}

TEST(DecodeBudget, ADecodeLargerThanTheBudgetRunsAlone) {
    DecodeBudget budget(10);
    Admissions a{budget};
    a.start("small", 3, 1);
    a.start("huge", 50, 2);
    EXPECT_EQ(a.admitted(), 1u);  // waits for the small one to end
    a.release(1, 2);
    a.start("tiny", 1, 3);
    EXPECT_EQ(a.admitted(), 2u);  // nothing runs beside the huge one
    a.release(2, 3);
    EXPECT_EQ(a.finish(), (std::vector<std::string>{"small", "huge", "tiny"}));
}

TEST(DecodeBudget, BytesHeldAtOnceNeverPassTheBudget) {
    DecodeBudget budget(12);
    std::atomic<int64_t> held{0};
    std::atomic<int64_t> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 24; ++i) {
        int64_t bytes = 1 + i % 7;
        threads.emplace_back([&, bytes] {
            auto grant = budget.admit(bytes);
            int64_t now = held += bytes;
            for (int64_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            held -= bytes;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 12);
    EXPECT_GE(most.load(), 7);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
