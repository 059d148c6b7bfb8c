// The in-memory table of signed-in sessions, keyed by the local session
// token. It owns its lock; every call takes it for the call alone, so no
// caller can hold it across a database write or a call to the central service.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "accounts/request_user.hpp"
#include "core/time.hpp"

namespace selvane::accounts {

class SessionTable {
public:
    // The stored record as it is (token filled in); nullopt for an unknown token.
    std::optional<AuthSessionRecord> get(std::string_view token) const;
    // The notice held for a token, kept when the session is refreshed.
    std::shared_ptr<const versioninfo::UpgradeInfo> upgradeInfo(std::string_view token) const;
    // Stores the record under record.token, replacing any earlier one whole.
    void put(const AuthSessionRecord& record);
    void erase(std::string_view token);
    // Ends every session whose user name, trimmed, is username.
    size_t eraseByUsername(std::string_view username);
    void clear();
    size_t size() const;
    // Drops sessions that can no longer be confirmed: past their local
    // validity and past their central expiry (a zero central expiry is
    // unknown and kept). Such a session would be refused on its next use.
    size_t pruneEnded(Time now);

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, AuthSessionRecord, std::less<>> entries_;
};

}  // namespace selvane::accounts
