/*
 * Runs op in a loop, stopping on success, on an error that is not busy-or-locked, or on the
 * attempts-th try. Non-positive attempts mean one run, and a negative pause means no sleep.
 */
#include "store/sqlite_retry.hpp"

#include <thread>

#include "store/db.hpp"

namespace selvane::store {

Status retrySQLiteBusyOrLockedWithLimit(int attempts, std::chrono::milliseconds pause,
                                        const std::function<Status()>& op) {
    if (attempts <= 0) attempts = 1;
    if (pause.count() < 0) pause = std::chrono::milliseconds(0);
    for (int i = 1;; ++i) {
        Status st = op();
        if (st) return st;
        if (!store::isSQLiteBusyOrLockedError(st.error()) || i >= attempts) return st;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

}  // namespace selvane::store
