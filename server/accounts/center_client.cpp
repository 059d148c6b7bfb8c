// The client of the central account service; transfers go through
// http::fetch with an 8 s ceiling and a 1 MiB answer limit.
#include "accounts/center_client.hpp"

#include <boost/url.hpp>

#include "core/build_settings.hpp"
#include "http/client.hpp"
#include "core/environ.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "versioninfo/versioninfo.hpp"

namespace selvane::accounts {
namespace {

// Used when the central service answers without an expiry: 30 days from now.
constexpr auto kDefaultCenterSessionLife = std::chrono::hours(24 * 30);

// Loopback never goes through a proxy; other hosts follow the environment.
std::string noProxyList() {
    std::string list = envGet("NO_PROXY");
    if (list.empty()) list = envGet("no_proxy");
    if (!list.empty()) list += ",";
    return list + "localhost,127.0.0.1,::1";
}

// One POST with a JSON body; the deadline is the earlier of the caller's and 8 s.
http::ClientReply postJSON(const Context& parent, const std::string& url, const std::string& payload,
                           std::vector<std::string> headers, size_t limit) {
    auto [ctx, cancel] = scoped(Context::withTimeout(parent, kCenterCallTimeout));
    http::ClientRequest req;
    req.url = url;
    req.method = "POST";
    req.body = payload;
    req.headers = std::move(headers);
    req.replyLimit = limit;
    req.noProxy = noProxyList();
    return http::fetch(ctx, req);
}

// A missing key and a non-string value both give an empty string, which callers treat as absent.
std::string jsonString(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
}

// True only for a JSON true; the string "true" or the number 1 reads as false.
bool jsonBool(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

// Integers only: an unsigned value above INT64_MAX, a double such as 5.0 or any other type gives
// 0. Login reads 0 as no real account.
int64_t jsonInt(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    if (it->value().is_int64()) return it->value().as_int64();
    if (it->value().is_uint64() && it->value().as_uint64() <= INT64_MAX) return static_cast<int64_t>(it->value().as_uint64());
    return 0;
}

// An empty or unparsable string gives the zero Time, which login and verification replace with the
// 30-day default.
Time jsonTime(const json::object& o, std::string_view key) {
    auto s = jsonString(o, key);
    auto t = Time::parse(s);
    return t ? t->utc() : Time();
}

// The configured base address with path appended.
Result<std::string> centerEndpoint(std::string_view path) {
    // Trailing slashes are stripped so that a base ending in / followed by /api/server/login does
    // not produce a double slash.
    auto base = centerAPIBaseURL();
    if (!base) return base;
    std::string url = std::move(*base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + std::string(path);
}

// The part of a central call both helpers share: (status, message, err) and the raw body.
CenterCallResult callCenter(std::string_view nodeID, const Context& ctx, std::string_view path, const json::value& payload,
                            std::string& body) {
    // A missing or invalid base address answers 503 with the validation message. The non-empty
    // message tells callers the call failed before reaching the service.
    auto url = centerEndpoint(path);
    if (!url) return {503, url.error().message(), std::nullopt};
    auto text = encodeJSON(payload);
    if (!text) {
        Error e = wrap("marshal center API payload", Error("json: unsupported value"));
        return {500, e.message(), e};
    }

    std::vector<std::string> headers{"Content-Type: application/json"};
    if (auto node = trim(nodeID); !node.empty()) headers.push_back("X-Selvane-Edge-Node: " + node);
    if (auto version = trim(serverVersionText()); !version.empty()) headers.push_back("X-Selvane-Edge-Version: " + version);

    auto res = postJSON(ctx, *url, *text, std::move(headers), kCenterAnswerLimit);
    if (res.err) {
        // Headers already arrived: the answer broke off while being read.
        bool ended = res.err->is(kErrCanceled) || res.err->is(kErrDeadlineExceeded);
        // A status with an error other than cancel or deadline means the answer broke off mid-read
        // and reads as an abnormal answer. No status, a cancel or a deadline reads as the service
        // being unavailable. Both are 502 with no err, so writeCallFailure passes the 502 on.
        if (res.status > 0 && !ended) return {502, "中心服务返回异常", std::nullopt};
        return {502, "中心服务不可用，请稍后重试", std::nullopt};
    }
    // Success keeps the service's own status, non-200 included, with an empty message; the callers
    // derive the message from the body.
    body = std::move(res.body);
    return {static_cast<int>(res.status), {}, std::nullopt};
}

// Best effort: every failure is only logged and nothing is returned, so local logout goes ahead
// whatever the service does. what picks the server or the center endpoint.
void notifyLogout(const Context& ctx, std::string_view token, std::string_view nodeID, std::string_view what) {
    std::string t = trim(token);
    if (t.empty()) return;
    auto url = centerEndpoint(what == "server" ? "/api/server/logout" : "/api/center/logout");
    if (!url) return;
    json::object payload;
    payload["sessionToken"] = t;
    auto text = encodeJSON(payload);
    if (!text) {
        logf("marshal center {} logout payload failed: json: unsupported value", what);
        return;
    }
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (auto node = trim(nodeID); !node.empty()) headers.push_back("X-Selvane-Edge-Node: " + node);
    auto res = postJSON(ctx, *url, *text, std::move(headers), kCenterLogoutAnswerLimit);
    // A transport error with no status is logged as a failed request. Any status other than 200,
    // with or without a read error, is logged with its number.
    if (res.err && res.status == 0) {
        logf("center {} logout request failed: {}", what, res.err->message());
        return;
    }
    if (res.status != 200) logf("center {} logout request returned status {}", what, res.status);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    std::string h = toLower(host);
    // Bracketed IPv6 literals are unwrapped first, so [::1] counts as loopback.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost" || h == "::1") return true;
    // A 127. prefix counts only if the rest is digits and dots, so a name such as 127.a.b is not
    // loopback.
    return startsWith(h, "127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

Result<std::string> centerAPIBaseURL() {
    std::string raw = trim(centerBaseURL());
    if (raw.empty()) return fail("中心地址未配置");
    auto u = boost::urls::parse_uri(raw);
    if (!u) return fail("中心地址格式无效");
    std::string scheme = toLower(u->scheme());
    if (scheme != "http" && scheme != "https") return fail("中心地址必须使用 http 或 https 协议");
    if (!u->has_authority() || u->host().empty()) return fail("中心地址缺少主机名");
    // Passwords and session tokens travel here: plain http only on this machine.
    if (scheme == "http" && !isLoopbackHost(u->host())) return fail("中心地址必须使用 https 协议");
    // Normalizing the case and percent-encoding of the scheme and authority makes differently
    // written forms of one address yield the same base URL.
    boost::urls::url n(*u);
    n.normalize_scheme();
    n.normalize_authority();
    return std::string(n.buffer());
}

// Never fails. A body that is not a JSON object gives an all-default answer, and each missing or
// wrongly typed field keeps its default.
CenterAuthResponse decodeCenterAuthResponse(std::string_view body) {
    CenterAuthResponse a;
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    if (ec || !v.is_object()) return a;
    const auto& o = v.as_object();
    a.ok = jsonBool(o, "ok");
    a.authenticated = jsonBool(o, "authenticated");
    a.userID = jsonInt(o, "userId");
    a.username = jsonString(o, "username");
    a.centerSessionToken = jsonString(o, "centerSessionToken");
    a.centerSessionExpiresAt = jsonTime(o, "centerSessionExpiresAt");
    a.sessionToken = jsonString(o, "sessionToken");
    a.sessionExpiresAt = jsonTime(o, "sessionExpiresAt");
    a.error = jsonString(o, "error");
    if (auto it = o.find("upgradeInfo"); it != o.end() && it->value().is_object()) {
        // An upgrade notice is kept only if it is an object that decodes to a non-empty notice;
        // otherwise upgradeInfo stays null.
        if (auto u = versioninfo::decodeUpgradeInfo(it->value()); u && !u->empty()) {
            a.upgradeInfo = std::make_shared<const versioninfo::UpgradeInfo>(std::move(*u));
        }
    }
    return a;
}

CenterCallResult callCenterAPI(std::string_view nodeID, const Context& ctx, std::string_view path, const json::value& payload,
                               CenterAuthResponse& out) {
    // out is reset first, so on any failure callers see default fields rather than values from an
    // earlier call.
    out = CenterAuthResponse{};
    std::string body;
    auto r = callCenter(nodeID, ctx, path, payload, body);
    if (!r.message.empty() || r.err) return r;
    auto answer = decodeCenterAuthResponse(body);
    // Only a 200 answer is handed to out. Otherwise the service's error text becomes the message,
    // or a generic failure text when it gave none.
    if (r.status == 200) {
        out = std::move(answer);
        return r;
    }
    std::string msg = trim(answer.error);
    r.message = msg.empty() ? "中心请求失败" : msg;
    return r;
}

CenterCallResult callCenterJSONAPI(std::string_view nodeID, const Context& ctx, std::string_view path, const json::value& payload,
                                   json::value* out) {
    std::string body;
    auto r = callCenter(nodeID, ctx, path, payload, body);
    if (!r.message.empty() || r.err) return r;
    std::string errText;
    if (!isBlank(body)) {
        boost::system::error_code ec;
        auto v = json::parse(body, ec);
        if (!ec) {
            if (v.is_object()) errText = jsonString(v.as_object(), "error");
            // out receives any parsed body, even on a non-200 status, and is left unchanged when
            // the body is blank or not JSON.
            if (out) *out = std::move(v);
        }
    }
    if (r.status == 200) return r;
    std::string msg = trim(errText);
    r.message = msg.empty() ? "中心请求失败" : msg;
    return r;
}

namespace {

// A call that answers a server session; a 401 reads as the given message.
CenterLoginResult callCenterSessionAPI(std::string_view nodeID, const Context& ctx, std::string_view path,
                                       const json::value& payload, std::string_view unauthorizedMessage) {
    CenterLoginResult res;
    res.call = callCenterAPI(nodeID, ctx, path, payload, res.answer);
    // A 401 gets the caller's wording in place of whatever the body said, but only when no err is
    // set.
    if (!res.call.err && res.call.status == 401) res.call.message = std::string(unauthorizedMessage);
    return res;
}

}  // namespace

// Trims and then lower-cases, so " ABC " becomes "abc".
std::string normalizeTemporaryLoginUsername(std::string_view name) { return toLower(trim(name)); }

CenterLoginResult loginToCenterServer(std::string_view nodeID, const Context& ctx, std::string_view username,
                                      std::string_view password) {
    json::object payload;
    payload["username"] = username;
    payload["password"] = password;
    CenterLoginResult res = callCenterSessionAPI(nodeID, ctx, "/api/server/login", payload, "账号或密码错误");
    if (res.call.err || res.call.status != 200) return res;
    auto& a = res.answer;
    std::string name = normalizeTemporaryLoginUsername(a.username);
    // The name is chosen in order: the service's name, else the typed name, else the fixed "007",
    // each one normalized.
    if (name.empty()) name = normalizeTemporaryLoginUsername(username);
    if (name.empty()) name = "007";
    a.username = name;
    a.sessionToken = trim(a.sessionToken);
    // A session is only ever built for a real account (user id above 0).
    if (a.sessionToken.empty() || a.userID <= 0) {
        // A 200 is turned into a 502 for the caller here, so no local session is created from it.
        res.call = {502, "中心返回的 server 登录状态无效，请稍后重试", std::nullopt};
        return res;
    }
    if (a.sessionExpiresAt.isZero()) a.sessionExpiresAt = Time::now().add(kDefaultCenterSessionLife);
    a.centerSessionToken = trim(a.centerSessionToken);
    return res;
}

CenterRegisterResult registerWithCenter(std::string_view nodeID, const Context& ctx, std::string_view username,
                                        std::string_view password, std::string_view passwordConfirm) {
    json::object payload;
    payload["username"] = username;
    payload["password"] = password;
    payload["passwordConfirm"] = passwordConfirm;
    CenterRegisterResult res;
    CenterAuthResponse answer;
    res.call = callCenterAPI(nodeID, ctx, "/api/center/register", payload, answer);
    // On failure username stays empty and userID stays 0; on success the user id is taken from the
    // answer as given.
    if (res.call.status != 200 || res.call.err) return res;
    res.username = normalizeTemporaryLoginUsername(answer.username);
    if (res.username.empty()) res.username = normalizeTemporaryLoginUsername(username);
    res.userID = answer.userID;
    return res;
}

CenterCallResult changePasswordWithCenter(std::string_view nodeID, const Context& ctx, std::string_view username,
                                          std::string_view oldPassword, std::string_view newPassword,
                                          std::string_view newPasswordConfirm) {
    json::object payload;
    payload["username"] = username;
    payload["oldPassword"] = oldPassword;
    payload["newPassword"] = newPassword;
    payload["newPasswordConfirm"] = newPasswordConfirm;
    // Uses the plain JSON call because a successful answer carries no session fields, and no
    // answer body is kept.
    return callCenterJSONAPI(nodeID, ctx, "/api/center/change-password", payload);
}

CenterLoginResult verifyServerSessionWithCenter(std::string_view nodeID, const Context& ctx, std::string_view token) {
    json::object payload;
    payload["sessionToken"] = trim(token);
    CenterLoginResult res = callCenterSessionAPI(nodeID, ctx, "/api/server/session", payload, "登录已失效，请重新登录");
    if (res.call.err || res.call.status != 200) return res;
    auto& a = res.answer;
    // A blank name stays blank: re-verification keeps the session's own name
    // then, and only a brand-new session falls back to "007".
    a.username = normalizeTemporaryLoginUsername(a.username);
    a.sessionToken = trim(a.sessionToken);
    // A blank token in the answer falls back to the one that was sent, so the session keeps its
    // key.
    if (a.sessionToken.empty()) a.sessionToken = trim(token);
    if (a.sessionExpiresAt.isZero()) a.sessionExpiresAt = Time::now().add(kDefaultCenterSessionLife);
    // Either flag from the service counts as authenticated.
    a.authenticated = a.authenticated || a.ok;
    return res;
}

void notifyCenterServerLogout(const Context& ctx, std::string_view sessionToken, std::string_view nodeID) {
    notifyLogout(ctx, sessionToken, nodeID, "server");
}

void notifyCenterLogout(const Context& ctx, std::string_view centerSessionToken) {
    // Center logouts carry no node header, while the server variant sends the caller's node id.
    notifyLogout(ctx, centerSessionToken, {}, "center");
}

}  // namespace selvane::accounts
