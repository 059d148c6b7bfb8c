// The session table: one map of whole records under one lock, so a reader
// never sees fields of two different writes.
#include "accounts/session_table.hpp"

#include <mutex>
#include <vector>

#include "core/text.hpp"

namespace selvane::accounts {

// A copy made under the shared lock, so a later put or erase does not change what the caller
// holds.
std::optional<AuthSessionRecord> SessionTable::get(std::string_view token) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<const versioninfo::UpgradeInfo> SessionTable::upgradeInfo(std::string_view token) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return nullptr;
    return it->second.upgradeInfo;
}

void SessionTable::put(const AuthSessionRecord& record) {
    std::unique_lock lock(mu_);
    // Nothing of an earlier entry is merged, so a caller that keeps the upgrade notice must copy
    // it into the record.
    entries_.insert_or_assign(record.token, record);
}

void SessionTable::erase(std::string_view token) {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(token); it != entries_.end()) entries_.erase(it);
}

size_t SessionTable::eraseByUsername(std::string_view usernameIn) {
    // Both sides are trimmed. A blank name returns 0 without locking, so entries with blank names
    // are never matched.
    std::string username = trim(usernameIn);
    if (username.empty()) return 0;
    std::unique_lock lock(mu_);
    return std::erase_if(entries_, [&](const auto& e) { return trim(e.second.username) == username; });
}

void SessionTable::clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
}

size_t SessionTable::size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

size_t SessionTable::pruneEnded(Time now) {
    std::unique_lock lock(mu_);
    return std::erase_if(entries_, [&](const auto& e) {
        const auto& r = e.second;
        // Dropped only when both times have passed. For example, with now 100, expiresAt 90 and
        // central expiry 95 the entry goes; with a central expiry of 0 or 120 it stays.
        return !r.expiresAt.after(now) && !r.serverSessionExpires.isZero() && !r.serverSessionExpires.after(now);
    });
}

}  // namespace selvane::accounts
