// The local account service: a small stand-in for the central account
// service on this machine (program selvane-center). Accounts live in its own
// SQLite file; passwords only as salted scrypt hashes; session tokens come
// from the cryptographic random source and are stored as SHA-256 digests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "http/request.hpp"
#include "store/db.hpp"

namespace selvane::accounts {

class LocalCenter {
public:
    static constexpr std::chrono::hours kSessionLife{24 * 30};
    static constexpr size_t kMinPasswordLength = 6;
    static constexpr size_t kMaxUsernameChars = 63;

    // Opens (creating when needed) "center.db" in dataDir.
    static Result<std::shared_ptr<LocalCenter>> open(const std::string& dataDir);

    // Answers the six account calls and GET /api/version/latest.
    void serve(http::Request& r, http::ResponseWriter& w);
    http::Handler handler();

    void close();

private:
    explicit LocalCenter(store::DbPtr db) : db_(std::move(db)) {}

    void handleServerLogin(http::Request& r, http::ResponseWriter& w);
    void handleServerSession(http::Request& r, http::ResponseWriter& w);
    void handleRegister(http::Request& r, http::ResponseWriter& w);
    void handleChangePassword(http::Request& r, http::ResponseWriter& w);
    void handleLogout(http::Request& r, http::ResponseWriter& w);
    void handleLatestVersion(http::Request& r, http::ResponseWriter& w);

    store::DbPtr db_;
};

// Password hashes: "scrypt$N$r$p$<salt hex>$<hash hex>".
Result<std::string> hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, std::string_view stored);

}  // namespace selvane::accounts
