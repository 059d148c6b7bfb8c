/*
 * Handles start-up around the server. Command-line flags are parsed against the kFlags table into
 * LaunchFlags, printed as a usage listing, and turned into a hidden/browser decision. When binding
 * fails because the address is in use, the port is probed over HTTP. A running copy of this server
 * gets its window opened in the browser; another program yields an error message.
 */
#include "app/launch.hpp"

#include "runtimeenv/bundled_runtime.hpp"
#include "versioninfo/versioninfo.hpp"

#include <fmt/format.h>

#include <map>
#include <thread>

#include "http/client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "app/service.hpp"
#include "core/text.hpp"

namespace selvane::app {
namespace {

enum class FlagType { boolean, text, integer };

struct FlagDef {
    const char* name;
    FlagType type;
    const char* usage;
};

// Listed in name order, the order of the flag listing.
constexpr FlagDef kFlags[] = {
    {"autostart-disable", FlagType::boolean, "disable login autostart and exit"},
    {"autostart-enable", FlagType::boolean, "enable login autostart and exit"},
    {"autostart-status", FlagType::boolean, "print login autostart state and exit"},
    {"disable-tray", FlagType::boolean, "disable system tray integration"},
    {"from-autostart", FlagType::boolean, "start from login autostart"},
    {"host", FlagType::text, "host to bind"},
    {"no-auto-open-browser", FlagType::boolean, "disable opening the browser after startup"},
    {"port", FlagType::integer, "port to bind"},
    {"start-hidden-to-tray", FlagType::boolean, "start without opening the browser"},
    {"start-visible", FlagType::boolean, "force opening the browser on startup"},
};

// Must have a case for every boolean entry of kFlags, because parseLaunchFlags writes through the
// returned pointer without checking it for null.
bool* boolField(LaunchFlags& f, std::string_view name) {
    if (name == "autostart-disable") return &f.autostartDisable;
    if (name == "autostart-enable") return &f.autostartEnable;
    if (name == "autostart-status") return &f.autostartStatus;
    if (name == "disable-tray") return &f.disableTray;
    if (name == "from-autostart") return &f.fromAutostart;
    if (name == "no-auto-open-browser") return &f.noAutoOpenBrowser;
    if (name == "start-hidden-to-tray") return &f.startHiddenToTray;
    if (name == "start-visible") return &f.startVisible;
    return nullptr;
}

// Accepts only these exact spellings: "yes" or "TrUe" give nullopt, which the caller reports as a
// parse error.
std::optional<bool> parseBool(std::string_view v) {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return false;
    return std::nullopt;
}

// Integer with an optional sign and base prefix (0x, 0o, 0b, leading 0 for
// octal); "parse error" or "value out of range".
Result<int64_t> parseFlagInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    bool prefixed = false;
    // A lone "0" stays decimal; "010" is octal 8 and "0x1F" is 31. OR-ing 0x20 lower-cases an
    // ASCII letter, so "0X" and "0B" match too.
    if (s.size() > 1 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x') { base = 16; s.remove_prefix(2); prefixed = true; }
        else if (p == 'o') { base = 8; s.remove_prefix(2); prefixed = true; }
        else if (p == 'b') { base = 2; s.remove_prefix(2); prefixed = true; }
        else { base = 8; s.remove_prefix(1); prefixed = true; }
    }
    if (s.empty()) return fail("parse error");
    // Clamped at 2^64 after each digit, the value times a base of at most 16, plus a digit, stays
    // far below 2^128, so it cannot wrap.
    unsigned __int128 value = 0;
    // Starting true makes a leading underscore fail. Underscores are skipped only after a digit
    // and only with a base prefix, so "0x1_000" is 4096 while "1_000" fails.
    bool lastUnderscore = true;
    for (char c : s) {
        if (c == '_' && prefixed && !lastUnderscore) {
            lastUnderscore = true;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        else return fail("parse error");
        // Letters count as digits 10 to 35 and fail at or above the base, so "12a" in base 10 and
        // "0b2" are parse errors.
        if (d >= base) return fail("parse error");
        lastUnderscore = false;
        value = value * base + d;
        if (value > (static_cast<unsigned __int128>(1) << 64)) value = static_cast<unsigned __int128>(1) << 64;
    }
    // Rejects a trailing underscore such as "0x1_".
    if (lastUnderscore) return fail("parse error");
    // The negative limit is one larger, so "-9223372036854775808" is accepted while
    // "9223372036854775808" is out of range.
    unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63) : ((static_cast<unsigned __int128>(1) << 63) - 1);
    if (value > limit) return fail("value out of range");
    // Negation happens in 128 bits, so 2^63 becomes the minimum int64 without overflowing.
    return neg ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
}

struct ProbeResult {
    bool ok = false;  // the transfer worked
    long status = 0;
    std::string body;
};

// A GET of this machine's own port: never through a proxy, 1.5 s at most,
// the body cut at maxBody.
ProbeResult probeGET(const std::string& url, size_t maxBody) {
    auto [ctx, cancel] = scoped(Context::withTimeout(Context::background(), std::chrono::milliseconds(1500)));
    http::ClientRequest req;
    req.url = url;
    req.replyLimit = maxBody;
    req.followRedirects = true;
    req.noProxy = std::string(1, '*');
    auto reply = http::fetch(ctx, req);
    ProbeResult r;
    // Any transfer error leaves ok false, with status 0 and no body.
    if (reply.err) return r;
    r.ok = true;
    r.status = reply.status;
    r.body = std::move(reply.body);
    return r;
}

}  // namespace

// Parsing stops without error at the first argument that is not a flag, at a lone "-" and after
// "--"; one or two dashes mean the same. The result starts from defaults and stops at the first
// error or help request, leaving the rest unread.
FlagParse parseLaunchFlags(const std::vector<std::string>& args, const LaunchFlags& defaults) {
    FlagParse out;
    out.flags = defaults;
    auto failWith = [&](std::string msg) {
        out.outcome = FlagParse::Outcome::error;
        out.error = std::move(msg);
        return out;
    };
    for (size_t i = 0; i < args.size();) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            if (s.size() == 2) break;  // "--" ends the flags
        }
        std::string name = s.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + s);
        ++i;
        bool hasValue = false;
        std::string value;
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const FlagDef* def = nullptr;
        for (auto& f : kFlags)
            if (name == f.name) def = &f;
        if (!def) {
            // Help is recognised only as an undefined name, and ends parsing at once.
            if (name == "h" || name == "help") {
                out.outcome = FlagParse::Outcome::help;
                return out;
            }
            return failWith("flag provided but not defined: -" + name);
        }
        // A boolean never takes the next argument: "-disable-tray false" sets true and leaves
        // "false" as the first non-flag, which ends parsing.
        if (def->type == FlagType::boolean) {
            bool v = true;
            if (hasValue) {
                auto b = parseBool(value);
                if (!b) return failWith(fmt::format("invalid boolean value {} for -{}: parse error", quoteGo(value), name));
                v = *b;
            }
            *boolField(out.flags, name) = v;
            continue;
        }
        // The next argument is taken whatever it looks like, so "-host -port" sets the host to
        // "-port".
        if (!hasValue && i < args.size()) {
            value = args[i++];
            hasValue = true;
        }
        if (!hasValue) return failWith("flag needs an argument: -" + name);
        if (def->type == FlagType::text) {
            // kFlags has exactly one text flag (host) and one integer flag (port), so the type
            // alone picks the field; "-port=0x1F90" stores 8080.
            out.flags.host = value;
        } else {
            auto n = parseFlagInt(value);
            if (!n) return failWith(fmt::format("invalid value {} for flag -{}: {}", quoteGo(value), name, n.error().message()));
            out.flags.port = *n;
        }
    }
    return out;
}

// Builds one entry per flag in kFlags: "  -name", a type word for text and integer flags, then the
// usage after a tab.
std::string launchFlagUsage(const std::string& program, const LaunchFlags& defaults) {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (auto& f : kFlags) {
        std::string line = fmt::format("  -{}", f.name);
        if (f.type == FlagType::text) line += " string";
        if (f.type == FlagType::integer) line += " int";
        // Only a line of at most four characters keeps the usage on it; every name in kFlags is
        // longer, so each usage goes on its own indented line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f.usage;
        // Defaults are shown only for a non-empty host and a non-zero port.
        if (f.type == FlagType::text && !defaults.host.empty()) line += fmt::format(" (default {})", quoteGo(defaults.host));
        if (f.type == FlagType::integer && defaults.port != 0) line += fmt::format(" (default {})", defaults.port);
        out += line + "\n";
    }
    return out;
}

Status handleAutostartAction(bool status, bool enable, bool disable) {
    // With no flag set this does nothing, and more than one is an error. Exactly one only logs
    // that autostart is unsupported and returns ok without changing anything.
    int set = int(status) + int(enable) + int(disable);
    if (set == 0) return ok();
    if (set > 1) return fail("autostart flags are mutually exclusive");
    logf("autostart supported={} enabled={}", false, false);
    logf("{}", "Login autostart is currently implemented for Linux desktop builds only.");
    return ok();
}

LaunchDecision decideLaunch(const LaunchFlags& flags) {
    LaunchDecision d;
    // startVisible takes precedence over fromAutostart, which takes precedence over
    // startHiddenToTray; for example, fromAutostart with startVisible gives a visible start that
    // opens the browser unless noAutoOpenBrowser is set.
    if (flags.startVisible) d.hidden = false;
    else if (flags.fromAutostart) d.hidden = true;
    else d.hidden = flags.startHiddenToTray;
    d.openBrowser = !d.hidden && !flags.noAutoOpenBrowser;
    return d;
}

// Kind 1 means this server already answers on the port; kind 2 means another program holds it.
LaunchConflict detectLaunchConflict(const std::string& baseURL, int64_t port) {
    const LaunchConflict running{1, "Selvane 已在运行，已为你打开现有窗口。"};
    const LaunchConflict taken{
        2, fmt::format("端口 {} 已被其他程序占用，Selvane 无法启动。请先退出占用该端口的程序后再重试。", port)};

    auto health = probeGET(baseURL + "/healthz", 32768);
    // A port that does not answer /healthz with 200 is reported as taken.
    if (!health.ok || health.status != 200) return taken;
    auto info = probeGET(baseURL + "/api/info", 32768);
    if (!info.ok || info.status != 200) return running;  // this server answers 401 without a session
    auto parsed = parseJSON(info.body);
    // Once /healthz has answered, an unreadable body or missing identity fields still count as a
    // running copy.
    if (!parsed) return running;
    auto fields = JsonFields::of(*parsed);
    if (!fields) return running;
    std::string hostname, bindHost;
    int64_t infoPort = 0;
    if (!fields->get("hostname", hostname) || !fields->get("bindHost", bindHost) || !fields->get("port", infoPort))
        return running;
    // A server reporting a different port than the one probed is treated as another program.
    if (infoPort != port) return taken;
    return running;
}

// A blank message is ok; otherwise the trimmed text becomes the error.
Status showDesktopLaunchError(const std::string& message) {
    std::string text = trim(message);
    if (text.empty()) return ok();
    return fail(text);
}

Status handleLaunchStartError(Service& service, const Error& startErr) {
    // Only an address-in-use error leads to the probe; any other start error is returned as it is.
    if (!startErr.is(kErrAddressInUse)) return fail(startErr);
    auto conflict = detectLaunchConflict(fmt::format("http://127.0.0.1:{}", service.port()), service.port());
    // For a running copy, opening its entry URL is the whole outcome: success returns ok, and
    // failure joins the conflict message with the cause.
    if (conflict.kind == 1) {
        auto opened = openBrowser(service.EntryURL());
        if (opened) return ok();
        return fail(Error::withCause(fmt::format("{}；并且打开已运行窗口失败: {}", conflict.message, opened.error().message()),
                                     opened.error()));
    }
    return showDesktopLaunchError(conflict.message);
}

Status openBrowser(const std::string& url) {
    auto cmd = std::make_shared<Command>(newBackgroundCommand("xdg-open", {url}));
    cmd->stdoutMode = Command::Output::Discard;
    cmd->stderrMode = Command::Output::Discard;
    // A second start hands the address over and exits at once.
    cmd->outlivesServer = true;
    if (auto st = cmd->start(); !st) return st;
    // Not waited for by the caller; reaped here so it leaves no zombie.
    std::thread([cmd] { (void)cmd->wait(); }).detach();
    return ok();
}

Status checkShippedReleaseCatalog() {
    if (const auto& catalog = versioninfo::shippedCatalog(); !catalog) {
        return fail(wrap("load release catalog", catalog.error()));
    }
    return ok();
}

Status prepareBundledRuntime(const DataPaths& paths) {
    if (auto st = runtimeenv::PrepareBundledRuntimeEnv(paths); !st) {
        return fail(wrap("prepare bundled runtime environment", st.error()));
    }
    return ok();
}

}  // namespace selvane::app
