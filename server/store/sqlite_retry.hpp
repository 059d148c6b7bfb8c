// Repeats a database operation while SQLite reports busy or locked.
#pragma once

#include <chrono>
#include <functional>

#include "core/error.hpp"

namespace selvane::store {

// Runs op up to `attempts` times (at least once), pausing between two runs
// on the calling thread while the error is busy-or-locked. Returns the first
// other error, or the last attempt's busy error. Hold no App lock around it.
Status retrySQLiteBusyOrLockedWithLimit(int attempts, std::chrono::milliseconds pause,
                                        const std::function<Status()>& op);

}  // namespace selvane::store
