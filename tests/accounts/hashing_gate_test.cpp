// The hashing gate: freed slots go round the waiting accounts, oldest
// waiter first within each, and a wait that runs out leaves the gate as it
// was.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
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

TEST(HashingGate, ABurstForOneAccountCostsAnotherAccountOneTurn) {
    HashingGate gate(1, std::chrono::seconds(30));
    auto held = gate.acquire("busy");
    ASSERT_TRUE(held);
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::thread> waiters;
    // Four callers of one account queue first, then one of another.
    std::vector<std::string> accounts = {"busy", "busy", "busy", "busy", "other"};
    for (size_t i = 0; i < accounts.size(); ++i) {
        waiters.emplace_back([&, i] {
            auto slot = gate.acquire(accounts[i]);
            std::lock_guard l(mu);
            order.push_back(slot ? accounts[i] + std::to_string(i) : "none");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        while (gate.waiting() <= i) std::this_thread::yield();
    }
    held = HashingGate::Slot();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"busy0", "other4", "busy1", "busy2", "busy3"}));
}
