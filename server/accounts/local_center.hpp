// The local account service: a small stand-in for the central account
// service on this machine (program selvane-center). Accounts live in its own
// SQLite file; passwords only as salted scrypt hashes; session tokens come
// from the cryptographic random source and are stored as SHA-256 digests.
// Password hashing passes a HashingGate and never runs while a database
// connection is leased, so a burst of sign-ins costs a bounded amount of
// memory and leaves the pool to the requests that need it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "accounts/hashing_gate.hpp"
#include "accounts/local_tunnel_hub.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/request.hpp"
#include "store/db.hpp"

namespace selvane::accounts {

class LocalCenter {
public:
    static constexpr std::chrono::hours kSessionLife{24 * 30};
    static constexpr size_t kMinPasswordLength = 6;
    static constexpr size_t kMaxUsernameChars = 63;

    struct Options {
        size_t hashSlots = 0;  // hashes running at once; 0: one per core
        std::chrono::milliseconds hashWait{3000};  // longest wait for a slot before 503
        // A release record ({"latest": release} or the bare release) read at
        // every latest-release request; missing or unreadable: the built-in catalog.
        std::string latestReleaseFile;
        // Files served under "/downloads/" (release archives); empty: none.
        std::string downloadsDir;
    };

    // Opens (creating when needed) "center.db" in dataDir.
    static Result<std::shared_ptr<LocalCenter>> open(const std::string& dataDir, Options opts);
    static Result<std::shared_ptr<LocalCenter>> open(const std::string& dataDir) { return open(dataDir, Options()); }

    // Answers the six account calls, GET /api/version/latest, the tunnel
    // hub's routes when one is attached, and "/downloads/".
    void serve(http::Request& r, http::ResponseWriter& w);
    void attachTunnelHub(std::shared_ptr<LocalTunnelHub> hub) { hub_ = std::move(hub); }
    http::Handler handler();

    void close();

private:
    LocalCenter(store::DbPtr db, const Options& opts);

    void handleServerLogin(http::Request& r, http::ResponseWriter& w);
    void handleServerSession(http::Request& r, http::ResponseWriter& w);
    void handleRegister(http::Request& r, http::ResponseWriter& w);
    void handleChangePassword(http::Request& r, http::ResponseWriter& w);
    void handleLogout(http::Request& r, http::ResponseWriter& w);
    void handleLatestVersion(http::Request& r, http::ResponseWriter& w);

    // The account's id and password hash, read on a connection that is
    // given back before the caller hashes.
    Result<std::optional<std::pair<int64_t, std::string>>> loadCredentials(const Context& ctx,
                                                                           const std::string& username);

    store::DbPtr db_;
    HashingGate hashing_;
    Options opts_;
    std::shared_ptr<LocalTunnelHub> hub_;
    http::Handler downloads_;
};

// Password hashes: "scrypt$N$r$p$<salt hex>$<hash hex>".
Result<std::string> hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, std::string_view stored);

}  // namespace selvane::accounts
