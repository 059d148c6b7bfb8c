// The hashing gate: freed slots go to the oldest waiter, and a wait that
// runs out leaves the gate as it was.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "accounts/hashing_gate.hpp"

using namespace selvane::accounts;

TEST(HashingGate, SlotsGoToWaitersInArrivalOrderAndAWaitRunsOut) {
    HashingGate gate(1, std::chrono::seconds(30));
    auto held = gate.acquire();
    ASSERT_TRUE(held);
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        // Each waiter is queued before the next one starts.
        waiters.emplace_back([&, i] {
            auto slot = gate.acquire();
            std::lock_guard l(mu);
            order.push_back(slot ? i : -1);
            // Held a moment, so a later waiter could only pass by queue jumping.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        while (gate.waiting() <= static_cast<size_t>(i)) std::this_thread::yield();
    }
    held = HashingGate::Slot();  // gives the slot back
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

    HashingGate busy(1, std::chrono::milliseconds(30));
    auto only = busy.acquire();
    EXPECT_FALSE(busy.acquire());  // the wait ran out
    only = HashingGate::Slot();
    EXPECT_TRUE(busy.acquire());   // and the slot it gave back is free again
}
