/*
 * Serves the local account HTTP calls over its own SQLite store: registration, login, session
 * lookup, password change and logout, plus a latest-release answer and the optional downloads and
 * tunnel-hub routes. serve picks a handler by exact path and method. Each account handler reads a
 * JSON body, uses the users and sessions tables on a leased connection, and writes a JSON answer
 * or an error status. Every scrypt run holds a HashingGate slot and happens while no connection is
 * leased; a gate timeout becomes 503. Passwords are kept as self-describing scrypt strings and
 * tokens only as SHA-256 hex digests, so every check hashes the presented value and compares.
 */
#include "accounts/local_center.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "http/file_server.hpp"
#include "core/text.hpp"
#include "versioninfo/versioninfo.hpp"

namespace selvane::accounts {
namespace {

// scrypt cost N=16384, r=8, p=1 needs about 128*r*N = 128*8*16384 bytes = 16 MiB per run. These
// values are written into every new hash, and verifyPassword reads them back from the stored
// string rather than from these constants.
constexpr uint64_t kScryptN = 1 << 14;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Accepts only lowercase hex: an uppercase digit, any other character or an odd length gives
// nullopt. For example "0a1f" becomes the two bytes 0x0a and 0x1f, and empty input gives an empty
// string.
std::optional<std::string> fromHex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Passes 64 MiB (64 << 20) as the memory ceiling, and EVP_PBE_scrypt refuses parameters that need
// more. A stored hash whose N or r asks for more memory than that fails to verify instead of
// allocating it. Returns true only when OpenSSL reports 1.
bool scrypt(std::string_view password, std::string_view salt, uint64_t n, uint64_t r, uint64_t p, unsigned char* out,
            size_t outLen) {
    return EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                          salt.size(), n, r, p, 64ull << 20, out, outLen) == 1;
}

// 32 random bytes, hex-encoded, give a 64-character token. The plaintext goes only to the client;
// the store keeps tokenDigest of it.
Result<std::string> newSessionToken() {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) return fail("generate session token: random source failed");
    return hexEncode(buf, sizeof buf);
}

// Tokens are kept only as digests, so the file never holds a usable token.
std::string tokenDigest(std::string_view token) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
    return hexEncode(d, sizeof d);
}

// Every failure has already been answered with 400 when this returns nullopt: an unreadable body,
// a body over kMaxJSONBody, bad JSON or JSON that is not an object. Callers therefore just return.
std::optional<json::object> readBody(http::Request& r, http::ResponseWriter& w) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (body) {
        if (auto v = parseJSON(*body); v && v->is_object()) return v->as_object();
    }
    writeErrorMessage(w, 400, "请求格式不正确");
    return std::nullopt;
}

// A missing key or a non-string value reads as an empty string, so later length and equality
// checks treat it like an empty field.
std::string field(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
}

// Trimmed and lowercased, so " Alice " and "alice" name the same account in every handler that
// uses this.
std::string normalizeUsername(std::string_view name) { return toLower(trim(name)); }

// Counts characters, not bytes. Each byte that is not a continuation byte (10xxxxxx) starts one,
// so a three-byte CJK character counts once. Control bytes and DEL are refused anywhere in the
// name, and at most kMaxUsernameChars (63) characters pass.
bool validUsername(std::string_view name) {
    if (name.empty() || !validUTF8(name)) return false;
    size_t chars = 0;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return false;
        if ((c & 0xC0) != 0x80) ++chars;  // a UTF-8 lead byte starts a character
    }
    return chars <= LocalCenter::kMaxUsernameChars;
}

// The detail goes only to the log; the client gets a generic 500.
void storeFailure(http::ResponseWriter& w, const Error& e) {
    logf("selvane-center: store failed: {}", e.message());
    writeErrorMessage(w, 500, "中心服务内部错误");
}

// Every hashing slot stayed taken for the whole wait.
void hashingBusy(http::ResponseWriter& w) {
    // Retry-After of one second tells the client when to try again after the 503.
    w.header().set(http::field::retry_after, "1");
    writeErrorMessage(w, 503, "登录请求过多，请稍后重试");
}

// hardware_concurrency may return 0 when the count is unknown; two slots are used then.
size_t defaultHashSlots() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 2 : cores;
}

// The id and password hash of an account; nullopt when the name is unknown.
Result<std::optional<std::pair<int64_t, std::string>>> loadUserCredentials(store::Conn& conn,
                                                                          const std::string& username) {
    // sqlGuard turns any SQLite exception into an error Result. No matching row is a successful
    // nullopt, which callers treat as an unknown name.
    return store::sqlGuard("load user", [&]() -> std::optional<std::pair<int64_t, std::string>> {
        SQLite::Statement q(conn.sql(), "SELECT id, password_hash FROM users WHERE username = ?");
        q.bind(1, username);
        if (!q.executeStep()) return std::nullopt;
        return std::make_pair(q.getColumn(0).getInt64(), q.getColumn(1).getString());
    });
}

}  // namespace

// Draws a fresh 16-byte salt on each call, so the same password gives a different string each
// time. The result is scrypt$16384$8$1$ followed by 32 hex digits of salt and 64 hex digits of
// hash.
Result<std::string> hashPassword(std::string_view password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return fail("hash password: random source failed");
    unsigned char out[kHashBytes];
    std::string saltText(reinterpret_cast<char*>(salt), sizeof salt);
    if (!scrypt(password, saltText, kScryptN, kScryptR, kScryptP, out, sizeof out)) {
        return fail("hash password: scrypt failed");
    }
    return fmt::format("scrypt${}${}${}${}${}", kScryptN, kScryptR, kScryptP, hexEncode(salt, sizeof salt),
                       hexEncode(out, sizeof out));
}

// Splits the stored string into its six $-separated fields and takes N, r, p and the salt from it.
// It derives as many bytes as the stored hash holds and compares them in constant time. Any
// malformed field or scrypt failure yields false rather than an error.
bool verifyPassword(std::string_view password, std::string_view stored) {
    auto parts = split(stored, "$");
    if (parts.size() != 6 || parts[0] != "scrypt") return false;
    auto n = parseInt64(parts[1]), r = parseInt64(parts[2]), p = parseInt64(parts[3]);
    auto salt = fromHex(parts[4]);
    auto want = fromHex(parts[5]);
    // An empty stored hash is refused because a zero-length CRYPTO_memcmp returns 0 and would
    // accept any password. N must exceed 1, and r and p must be positive.
    if (!n || !r || !p || *n <= 1 || *r <= 0 || *p <= 0 || !salt || !want || want->empty()) return false;
    std::string got(want->size(), '\0');
    if (!scrypt(password, *salt, static_cast<uint64_t>(*n), static_cast<uint64_t>(*r), static_cast<uint64_t>(*p),
                reinterpret_cast<unsigned char*>(got.data()), got.size())) {
        return false;
    }
    return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

// A hashSlots of 0 means one slot per core. downloads_ stays empty when no directory is set, and
// serve then skips the /downloads/ route.
LocalCenter::LocalCenter(store::DbPtr db, const Options& opts)
    : db_(std::move(db)), hashing_(opts.hashSlots ? opts.hashSlots : defaultHashSlots(), opts.hashWait), opts_(opts) {
    if (!opts.downloadsDir.empty())
        downloads_ = http::stripPrefix("/downloads/", http::newDirFileServer(opts.downloadsDir));
}

Result<std::optional<std::pair<int64_t, std::string>>> LocalCenter::loadCredentials(const Context& ctx,
                                                                                    const std::string& username) {
    // conn lives only inside this call, so its lease ends when the call returns, before the caller
    // waits for a hashing slot.
    auto conn = db_->conn(ctx);
    if (!conn) return fail(conn.error());
    return loadUserCredentials(*conn, username);
}

Result<std::shared_ptr<LocalCenter>> LocalCenter::open(const std::string& dataDir, Options opts) {
    // Password hashes live here: the folder and the file are the owner's only.
    namespace fs = std::filesystem;
    // The directory is chmodded to 0700 even when it already exists. center.db is created with
    // 0600 and then fchmodded, so an existing file with wider bits is narrowed before SQLite opens
    // it.
    std::error_code ec;
    fs::create_directories(dataDir, ec);
    if (ec) return fail(sysError("create data dir " + dataDir, ec.value()));
    if (::chmod(dataDir.c_str(), 0700) != 0) return fail(sysError("restrict data dir " + dataDir, errno));
    std::string dbPath = (fs::path(dataDir) / "center.db").string();
    int fd = ::open(dbPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("create " + dbPath, errno));
    // errno is saved before close, which may overwrite it.
    int chmodErr = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    ::close(fd);
    if (chmodErr != 0) return fail(sysError("restrict " + dbPath, chmodErr));
    auto db = store::Db::openPool(dbPath);
    if (!db) return fail(db.error());
    auto conn = (*db)->conn();
    if (!conn) return fail(conn.error());
    // IF NOT EXISTS lets this run on every start. Sessions are declared to cascade with their user
    // and are indexed by user_id for the per-user delete on password change.
    auto s = store::sqlGuard("create center schema", [&] {
        conn->sql().exec(
            "CREATE TABLE IF NOT EXISTS users ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " username TEXT NOT NULL UNIQUE,"
            " password_hash TEXT NOT NULL,"
            " created_at TEXT NOT NULL)");
        conn->sql().exec(
            "CREATE TABLE IF NOT EXISTS sessions ("
            " token_sha256 TEXT PRIMARY KEY,"
            " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
            " expires_at INTEGER NOT NULL)");
        conn->sql().exec("CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id)");
    });
    if (!s) return fail(s.error());
    // The constructor is private, so make_shared cannot reach it; open is the only way to build
    // one.
    return std::shared_ptr<LocalCenter>(new LocalCenter(*db, opts));
}

void LocalCenter::close() {
    if (db_) db_->close();
}

http::Handler LocalCenter::handler() {
    // Captures a raw pointer, so the returned handler must not outlive this object.
    auto self = this;
    return [self](http::Request& r, http::ResponseWriter& w) { self->serve(r, w); };
}

void LocalCenter::serve(http::Request& r, http::ResponseWriter& w) {
    struct Route {
        std::string_view path;
        void (LocalCenter::*fn)(http::Request&, http::ResponseWriter&);
    };
    static constexpr Route kRoutes[] = {
        {"/api/server/login", &LocalCenter::handleServerLogin},
        {"/api/server/session", &LocalCenter::handleServerSession},
        {"/api/center/register", &LocalCenter::handleRegister},
        {"/api/center/change-password", &LocalCenter::handleChangePassword},
        {"/api/server/logout", &LocalCenter::handleLogout},
        {"/api/center/logout", &LocalCenter::handleLogout},
    };
    // The tunnel hub sees every request first and claims its own paths. Anything it returns false
    // for falls through to the routes below.
    if (hub_ && hub_->serve(r, w)) return;
    if (downloads_ && startsWith(r.path, "/downloads/")) {
        if (r.method != "GET" && r.method != "HEAD") return writeMethodNotAllowed(w, {"GET", "HEAD"});
        return downloads_(r, w);
    }
    if (r.path == "/api/version/latest") {
        if (r.method != "GET") return writeMethodNotAllowed(w, {"GET"});
        return handleLatestVersion(r, w);
    }
    // Paths match exactly. A listed path with another method gets 405 naming POST, and a path not
    // listed here gets 404.
    for (const auto& route : kRoutes) {
        if (r.path == route.path) {
            if (r.method != "POST") return writeMethodNotAllowed(w, {"POST"});
            return (this->*route.fn)(r, w);
        }
    }
    writeErrorMessage(w, 404, "not found");
}

void LocalCenter::handleServerLogin(http::Request& r, http::ResponseWriter& w) {
    auto body = readBody(r, w);
    if (!body) return;
    std::string username = normalizeUsername(field(*body, "username"));
    std::string password = field(*body, "password");
    // The credentials are read before a slot is taken, so no connection is held while waiting for
    // the gate or hashing.
    auto user = loadCredentials(r.ctx, username);
    if (!user) return storeFailure(w, user.error());
    bool good = false;
    {
        // The gate queues by the normalized name, so a flood for one account waits behind its own
        // queue. The block closes before the next connection lease, which frees the slot first.
        auto slot = hashing_.acquire(username);
        if (!slot) return hashingBusy(w);
        // Hash even for an unknown name so both answers take the same time.
        good = verifyPassword(password, *user ? (*user)->second : "scrypt$16384$8$1$00$00");
    }
    // An unknown name is refused even though the dummy hash was checked. It gets the same 401 as a
    // wrong password, so the answer does not show which names exist.
    if (!*user || !good) return writeErrorMessage(w, 401, "账号或密码错误");
    auto token = newSessionToken();
    if (!token) return storeFailure(w, token.error());
    auto conn = db_->conn(r.ctx);
    if (!conn) return storeFailure(w, conn.error());
    // Sessions last kSessionLife (30 days); expires_at is stored as Unix seconds.
    Time expires = Time::now().add(kSessionLife);
    int64_t userID = (*user)->first;
    auto s = store::sqlGuard("insert session", [&] {
        SQLite::Statement q(conn->sql(), "INSERT INTO sessions (token_sha256, user_id, expires_at) VALUES (?, ?, ?)");
        q.bind(1, tokenDigest(*token));
        q.bind(2, userID);
        q.bind(3, expires.unix());
        q.exec();
        // Each login also deletes every expired session, so the table is pruned without a separate
        // job.
        SQLite::Statement purge(conn->sql(), "DELETE FROM sessions WHERE expires_at <= ?");
        purge.bind(1, Time::now().unix());
        purge.exec();
    });
    if (!s) return storeFailure(w, s.error());
    json::object o;
    o["ok"] = true;
    o["authenticated"] = true;
    o["userId"] = userID;
    o["username"] = username;
    // Only here does the plaintext token leave; only its digest was stored.
    o["sessionToken"] = *token;
    o["sessionExpiresAt"] = expires.utc().rfc3339();
    writeJSON(w, 200, o);
}

void LocalCenter::handleServerSession(http::Request& r, http::ResponseWriter& w) {
    auto body = readBody(r, w);
    if (!body) return;
    // Trimmed before hashing, so whitespace around the token from the client does not change the
    // digest looked up.
    std::string token = trim(field(*body, "sessionToken"));
    auto conn = db_->conn(r.ctx);
    if (!conn) return storeFailure(w, conn.error());
    struct Row { int64_t userID; std::string username; int64_t expires; };
    auto row = store::sqlGuard("load session", [&]() -> std::optional<Row> {
        SQLite::Statement q(conn->sql(),
                            "SELECT u.id, u.username, s.expires_at FROM sessions s JOIN users u ON u.id = s.user_id"
                            " WHERE s.token_sha256 = ? AND s.expires_at > ?");
        q.bind(1, tokenDigest(token));
        q.bind(2, Time::now().unix());
        if (!q.executeStep()) return std::nullopt;
        return Row{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64()};
    });
    if (!row) return storeFailure(w, row.error());
    // An empty token is answered 401 whatever the lookup returned.
    if (token.empty() || !*row) return writeErrorMessage(w, 401, "登录已失效，请重新登录");
    json::object o;
    o["ok"] = true;
    o["authenticated"] = true;
    o["userId"] = (*row)->userID;
    o["username"] = (*row)->username;
    o["sessionToken"] = token;
    // Echoes the stored expiry: checking a session does not extend it.
    o["sessionExpiresAt"] = Time::fromUnix((*row)->expires).rfc3339();
    writeJSON(w, 200, o);
}

void LocalCenter::handleRegister(http::Request& r, http::ResponseWriter& w) {
    auto body = readBody(r, w);
    if (!body) return;
    std::string username = normalizeUsername(field(*body, "username"));
    std::string password = field(*body, "password");
    std::string confirm = field(*body, "passwordConfirm");
    // The first failing check decides the message: empty name, then format, then length, then
    // confirmation.
    if (username.empty()) return writeErrorMessage(w, 400, "用户名不能为空");
    if (!validUsername(username)) return writeErrorMessage(w, 400, "用户名格式不正确");
    // Length is in bytes, so two three-byte UTF-8 characters already reach kMinPasswordLength of
    // 6.
    if (password.size() < kMinPasswordLength) return writeErrorMessage(w, 400, "密码至少需要 6 个字符");
    if (password != confirm) return writeErrorMessage(w, 400, "两次输入的密码不一致");
    Result<std::string> hash;
    {
        // The hash is computed before any connection is leased, so a name that is already taken is
        // only found out after hashing.
        auto slot = hashing_.acquire(username);
        if (!slot) return hashingBusy(w);
        hash = hashPassword(password);
    }
    if (!hash) return storeFailure(w, hash.error());
    auto conn = db_->conn(r.ctx);
    if (!conn) return storeFailure(w, conn.error());
    auto id = store::sqlGuard("insert user", [&]() -> std::optional<int64_t> {
        SQLite::Statement q(conn->sql(),
                            "INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, ?)"
                            " ON CONFLICT(username) DO NOTHING RETURNING id");
        q.bind(1, username);
        q.bind(2, *hash);
        q.bind(3, Time::now().rfc3339Nano());
        if (!q.executeStep()) return std::nullopt;
        return q.getColumn(0).getInt64();
    });
    if (!id) return storeFailure(w, id.error());
    if (!*id) return writeErrorMessage(w, 409, "用户名已存在");
    json::object o;
    o["ok"] = true;
    o["userId"] = **id;
    o["username"] = username;
    writeJSON(w, 200, o);
}

void LocalCenter::handleChangePassword(http::Request& r, http::ResponseWriter& w) {
    auto body = readBody(r, w);
    if (!body) return;
    std::string username = normalizeUsername(field(*body, "username"));
    std::string oldPassword = field(*body, "oldPassword");
    std::string newPassword = field(*body, "newPassword");
    std::string confirm = field(*body, "newPasswordConfirm");
    // The name is not format-checked here; an unknown name fails the old-password check instead.
    if (newPassword.size() < kMinPasswordLength) return writeErrorMessage(w, 400, "新密码至少需要 6 个字符");
    if (newPassword != confirm) return writeErrorMessage(w, 400, "两次输入的新密码不一致");
    auto user = loadCredentials(r.ctx, username);
    if (!user) return storeFailure(w, user.error());
    bool good = false;
    Result<std::string> hash;
    {
        auto slot = hashing_.acquire(username);
        if (!slot) return hashingBusy(w);
        // An unknown name makes good false without hashing. The new hash is made only after the
        // old password verified, and both runs share the one slot.
        good = *user && verifyPassword(oldPassword, (*user)->second);
        if (good) hash = hashPassword(newPassword);
    }
    // 400, not 401: the web client takes every 401 for an ended session.
    if (!good) return writeErrorMessage(w, 400, "原密码不正确");
    if (!hash) return storeFailure(w, hash.error());
    int64_t userID = (*user)->first;
    auto conn = db_->conn(r.ctx);
    if (!conn) return storeFailure(w, conn.error());
    // The new password ends every session of the account. The hash checked
    // above must still be the stored one: of two changes racing with the same
    // old password, only the first takes.
    bool changed = false;
    auto s = store::withTx(*conn, [&](store::Conn& c) -> Status {
        return store::sqlGuard("update password", [&] {
            SQLite::Statement u(c.sql(), "UPDATE users SET password_hash = ? WHERE id = ? AND password_hash = ?");
            u.bind(1, *hash);
            u.bind(2, userID);
            u.bind(3, (*user)->second);
            // exec returns the number of changed rows. Zero means the stored hash no longer equals
            // the one read above, and the session delete is skipped.
            changed = u.exec() > 0;
            if (!changed) return;
            SQLite::Statement d(c.sql(), "DELETE FROM sessions WHERE user_id = ?");
            d.bind(1, userID);
            d.exec();
        });
    });
    if (!s) return storeFailure(w, s.error());
    // The loser of a race gets the same message as a wrong old password.
    if (!changed) return writeErrorMessage(w, 400, "原密码不正确");
    json::object o;
    o["ok"] = true;
    writeJSON(w, 200, o);
}

void LocalCenter::handleLogout(http::Request& r, http::ResponseWriter& w) {
    auto body = readBody(r, w);
    if (!body) return;
    std::string token = trim(field(*body, "sessionToken"));
    // An empty token skips the store and still answers ok. An unknown or already-deleted token
    // deletes nothing and also answers ok, so repeating a logout gives the same answer.
    if (!token.empty()) {
        auto conn = db_->conn(r.ctx);
        if (!conn) return storeFailure(w, conn.error());
        auto s = store::sqlGuard("delete session", [&] {
            SQLite::Statement q(conn->sql(), "DELETE FROM sessions WHERE token_sha256 = ?");
            q.bind(1, tokenDigest(token));
            q.exec();
        });
        if (!s) return storeFailure(w, s.error());
    }
    json::object o;
    o["ok"] = true;
    writeJSON(w, 200, o);
}

void LocalCenter::handleLatestVersion(http::Request&, http::ResponseWriter& w) {
    // The release file is read anew on each request. A missing file, bad JSON, a non-object or an
    // undecodable release falls through to the built-in catalog.
    if (!opts_.latestReleaseFile.empty()) {
        if (auto text = readFile(opts_.latestReleaseFile)) {
            if (auto v = parseJSON(*text); v && v->is_object()) {
                const auto& o = v->as_object();
                auto it = o.find("latest");
                // With a "latest" key its value is decoded; otherwise the whole object is taken as
                // the release.
                if (auto rel = versioninfo::decodeRelease(it != o.end() ? it->value() : *v)) {
                    json::object answer;
                    answer["latest"] = rel->toJSON();
                    return writeJSON(w, 200, answer);
                }
            }
        }
    }
    const auto& catalog = versioninfo::shippedCatalog();
    // A catalog error is sent as 500 carrying its message.
    if (!catalog) return writeErrorMessage(w, 500, catalog.error().message());
    json::object o;
    o["latest"] = catalog->latest.toJSON();
    writeJSON(w, 200, o);
}

}  // namespace selvane::accounts
