// The built-in package table, the remote manifest and their merge.
#include "ai/package_catalogue.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/build_settings.hpp"
#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "runtimeenv/ffmpeg.hpp"

namespace selvane::ai {

namespace {

// Reply limit for a manifest fetch: 1 << 20 = 1048576 bytes. A larger reply comes back truncated
// and is rejected, with a message that repeats this number.
constexpr size_t kManifestLimit = 1 << 20;

// One package's row in the built-in table. The version goes into the archive address; the digest
// and signature pass through normalizeHex and trim.
struct BuiltInArtifact {
    std::string version;
    // Digest and signature of the published file. None is published for
    // this build yet, so the digest stays empty and a lookup of a built-in
    // package fails as incomplete until the service's manifest supplies one.
    std::string sha256;
    std::string signature;
    // When true, the built-in key id is put in front of a non-empty signature, as "<key
    // id>:<signature>".
    bool signedWithBuiltInKey = false;
};

// Either artifact may be absent, and an absent one produces no package for that target.
struct BuiltInMetadata {
    std::optional<BuiltInArtifact> runtime;
    std::optional<BuiltInArtifact> modelCache;
};

// Function-local static table keyed by platform; std::less<> lets find() take a string_view
// without building a std::string. Every row has an empty digest, so each package built from it
// fails findModelPackageInfo until a manifest entry for the same target replaces it. macos-x64 has
// no runtime row.
const std::map<std::string, BuiltInMetadata, std::less<>>& builtInModelPackageMetadata() {
    static const std::map<std::string, BuiltInMetadata, std::less<>> t = {
        {"windows-x64", {BuiltInArtifact{"1.5.0", "", "", false}, BuiltInArtifact{"1.1.0", "", "", true}}},
        {"linux-x64", {BuiltInArtifact{"1.0.0", "", "", true}, BuiltInArtifact{"1.0.0", "", "", true}}},
        {"macos-arm64", {BuiltInArtifact{"1.6.0", "", "", false}, BuiltInArtifact{"1.1.0", "", "", true}}},
        {"macos-x64", {std::nullopt, BuiltInArtifact{"1.1.0", "", "", true}}},
    };
    return t;
}

// Only the exact target "runtime" gets the runtime label; any other target gets the model cache
// label.
std::string labelFor(std::string_view target, std::string_view platform) {
    return target == "runtime" ? "共享 AI Runtime " + std::string(platform) : "模型缓存 " + std::string(platform);
}

// std::stable_sort by target puts "model_cache" before "runtime", and entries with equal targets
// keep their order.
void sortByTarget(std::vector<ModelPackageInfo>& v) {
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.target < b.target; });
}

// Returns nothing when the artifact is absent. The address is empty when no base address is
// configured, and that also makes the package incomplete.
std::optional<ModelPackageInfo> builtInModelPackageForPlatform(std::string_view platform, std::string_view target,
                                                                   const std::optional<BuiltInArtifact>& a) {
    if (!a) return std::nullopt;
    ModelPackageInfo s;
    s.target = target;
    s.label = labelFor(target, platform);
    s.url = target == "runtime" ? modelPackageRuntimePackageURLForVersion(platform, a->version)
                                : modelPackageCachePackageURLForVersion(platform, a->version);
    s.sha256 = normalizeHex(a->sha256);
    std::string sig = trim(a->signature);
    // Example with key id "k1": signature "abc" with the flag set gives "k1:abc". Without the
    // flag, or with an empty signature, the trimmed signature stands alone.
    std::string keyId = a->signedWithBuiltInKey ? builtInModelPackageKeyID() : "";
    s.signature = !keyId.empty() && !sig.empty() ? keyId + ":" + sig : sig;
    // Even when signedWithBuiltInKey is false, a non-blank signature still expects the built-in
    // key id (see modelPackageExpectedKeyID).
    s.expectedKeyId = modelPackageExpectedKeyID(sig, keyId);
    return s;
}

// All five get() calls run before the loop checks any of them, so the error returned is the first
// failing one in list order.
Status decodeEntry(const JsonFields& f, std::string_view key, std::optional<ModelPackageManifestEntry>& out) {
    const json::value* v = f.find(key);
    // A missing key is not an error; out keeps its old value.
    if (!v) return ok();
    auto ef = JsonFields::of(*v);
    if (!ef) return fail(ef.error());
    ModelPackageManifestEntry e;
    for (auto st : {ef->get("file", e.file), ef->get("sha256", e.sha256), ef->get("sizeBytes", e.sizeBytes),
                    ef->get("signature", e.signature), ef->get("keyId", e.keyId)})
        if (!st) return st;
    // out is set only after every field decoded, so a bad entry never leaves a half-filled value.
    out = std::move(e);
    return ok();
}

// Strict on purpose: an address this reading doubts (user info, escapes,
// short IPv4 forms) is not loopback, so no other parser can see another host.
bool isLoopbackAuthority(std::string_view authority) {
    if (authority.find_first_of("@\\%") != std::string_view::npos) return false;
    std::string host;
    // A bracketed IPv6 host keeps its brackets, and the port after ']' is ignored. Only the exact
    // text "[::1]" matches, so other spellings of the same address are refused.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
    } else {
        // Host is everything before the first ':', or the whole authority when there is no port.
        host = authority.substr(0, authority.find(':'));
    }
    host = toLower(host);
    if (host == "localhost" || host == "[::1]") return true;
    in_addr v4{};
    // inet_pton with AF_INET accepts only the full dotted-quad form, so short forms such as
    // "127.1" fail. Any address whose first octet is 127 counts as loopback, e.g. 127.0.0.1.
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Status checkModelPackageAddress(std::string_view url) {
    std::string u = trim(url);
    std::string lower = toLower(u);
    if (lower.starts_with("https://")) return ok();
    if (lower.starts_with("http://")) {
        std::string_view rest = std::string_view(u).substr(7);
        if (isLoopbackAuthority(rest.substr(0, rest.find_first_of("/?#")))) return ok();
    }
    return fail(fmt::format("package address must use https unless its host is loopback: {}", u));
}

json::object ModelPackageInfo::toJSON() const {
    json::object o;
    o["target"] = target;
    o["label"] = label;
    o["url"] = url;
    o["sha256"] = sha256;
    putOmitEmpty(o, "signature", signature);
    putOmitEmpty(o, "expectedKeyId", expectedKeyId);
    return o;
}

// The "0x" test runs after lower-casing, so "0XAB" becomes "ab". Only one prefix is removed.
std::string normalizeHex(std::string_view s) {
    std::string out = toLower(trim(s));
    if (out.starts_with("0x")) out.erase(0, 2);
    return out;
}

std::string modelPackagePlatform() { return std::string(runtimeenv::currentPlatformKey()); }

// Drops every trailing slash so the formatted addresses never contain "//" after the base.
std::string configuredModelPackageBaseURL() {
    std::string base = trim(modelPackageBaseURL());
    while (base.ends_with('/')) base.pop_back();
    return base;
}

// Only a lowercase leading 'v' is stripped, e.g. "v1.2.3" becomes "1.2.3". A blank version falls
// back to "1.0.0".
std::string modelPackageVersion() {
    std::string v = trim(serverVersionText());
    if (v.starts_with('v')) v.erase(0, 1);
    return v.empty() ? "1.0.0" : v;
}

std::string builtInModelPackageKeyID() { return trim(modelPackageKeyID()); }

// An explicit key id wins. Otherwise a non-blank signature implies the built-in key id, and no
// signature means no expected key.
std::string modelPackageExpectedKeyID(std::string_view signature, std::string_view keyId) {
    std::string k = trim(keyId);
    if (!k.empty()) return k;
    if (!isBlank(signature)) return builtInModelPackageKeyID();
    return "";
}

// The older release whose manifest is tried when the running version has none; unknown platforms
// have no fallback.
std::optional<std::string> reusableModelPackageVersion(std::string_view platform) {
    static const std::map<std::string, std::string, std::less<>> t = {
        {"linux-x64", "1.0.0"}, {"macos-x64", "1.6.0"}, {"macos-arm64", "1.6.0"}, {"windows-x64", "1.5.0"}};
    auto it = t.find(platform);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

// With base B, platform "linux-x64" and version "1.0.0", the result is
// "B/linux-x64/v1.0.0/selvane-runtime-linux-x64-v1.0.0.tar.gz". Platforms starting with "windows-"
// get ".zip" instead.
std::string modelPackageRuntimePackageURLForVersion(std::string_view p, std::string_view v) {
    std::string base = configuredModelPackageBaseURL();
    if (base.empty()) return "";
    std::string ext = p.starts_with("windows-") ? ".zip" : ".tar.gz";
    return fmt::format("{}/{}/v{}/selvane-runtime-{}-v{}{}", base, p, v, p, v, ext);
}

// The cache archive name carries only the version, not the platform, and is always ".tar.gz".
std::string modelPackageCachePackageURLForVersion(std::string_view p, std::string_view v) {
    std::string base = configuredModelPackageBaseURL();
    if (base.empty()) return "";
    return fmt::format("{}/{}/v{}/selvane-model-cache-v{}.tar.gz", base, p, v, v);
}

// The manifest sits in the same folder as the archives. modelPackagesFromManifest strips this file
// name to recover that folder.
std::string modelPackageManifestURLForVersion(std::string_view p, std::string_view v) {
    std::string base = configuredModelPackageBaseURL();
    if (base.empty()) return "";
    return fmt::format("{}/{}/v{}/model-packages-manifest.json", base, p, v);
}

std::vector<ModelPackageInfo> configuredModelPackages() { return configuredModelPackagesForPlatform(modelPackagePlatform()); }

// An unknown platform yields an empty list, and a target with no row is skipped.
std::vector<ModelPackageInfo> configuredModelPackagesForPlatform(std::string_view platform) {
    std::vector<ModelPackageInfo> out;
    auto& t = builtInModelPackageMetadata();
    auto it = t.find(platform);
    if (it == t.end()) return out;
    if (auto s = builtInModelPackageForPlatform(platform, "runtime", it->second.runtime)) out.push_back(*s);
    if (auto s = builtInModelPackageForPlatform(platform, "model_cache", it->second.modelCache))
        out.push_back(*s);
    sortByTarget(out);
    return out;
}

// Missing runtime or modelCache keys leave those entries empty. As in decodeEntry, the first
// failure in list order is reported.
Result<ModelPackageManifest> decodeModelPackageManifest(std::string_view body) {
    auto v = parseJSON(body);
    if (!v) return fail(v.error());
    auto f = JsonFields::of(*v);
    if (!f) return fail(f.error());
    ModelPackageManifest m;
    for (auto st : {f->get("generatedAt", m.generatedAt), f->get("platform", m.platform),
                    f->get("versionTag", m.versionTag), decodeEntry(*f, "runtime", m.runtime),
                    decodeEntry(*f, "modelCache", m.modelCache)})
        if (!st) return fail(st.error());
    return m;
}

Result<ModelPackageManifest> fetchModelPackageManifestForVersion(const Context& ctx, std::string_view platform,
                                                                 std::string_view version) {
    std::string url = modelPackageManifestURLForVersion(platform, version);
    // An empty base address gives a blank manifest address, so this fails before any network
    // request is made.
    if (isBlank(url)) return fail("未配置 model package manifest URL");
    if (auto st = checkModelPackageAddress(url); !st) return fail(st.error());
    http::ClientRequest req;
    req.url = url;
    req.replyLimit = kManifestLimit;
    auto reply = http::fetch(ctx, req);
    if (reply.err) {
        // An invalid-address error is reported as a request-building failure; every other
        // transport error is a download failure.
        if (reply.err->is(http::kErrInvalidAddress)) return fail(wrap("build manifest request", *reply.err));
        return fail(wrap("download manifest", *reply.err));
    }
    if (reply.status != 200) return fail(fmt::format("download manifest failed: HTTP {}", reply.status));
    // Checked only after a 200 status, so an oversized reply fails even though a body was
    // received.
    if (reply.truncated) return fail("decode manifest: manifest larger than 1048576 bytes");
    auto m = decodeModelPackageManifest(reply.body);
    if (!m) return fail(wrap("decode manifest", m.error()));
    std::string p = trim(m->platform);
    // An empty platform or version tag in the manifest is accepted; only a non-empty mismatch
    // fails. Example: version "1.5.0" requires the tag "v1.5.0".
    if (!p.empty() && p != platform) return fail(fmt::format("manifest platform mismatch: got {} want {}", p, platform));
    std::string tag = trim(m->versionTag);
    std::string want = "v" + std::string(version);
    if (!tag.empty() && tag != want) return fail(fmt::format("manifest version mismatch: got {} want {}", tag, want));
    return m;
}

Result<std::vector<ModelPackageInfo>> fetchModelPackageInfosFromManifest(const Context& ctx, std::string_view platform) {
    // The running server version is tried first, then the reusable version if it differs. Example:
    // server "2.0.0" on windows-x64 tries 2.0.0, then 1.5.0.
    std::vector<std::string> versions = {modelPackageVersion()};
    if (auto r = reusableModelPackageVersion(platform); r && *r != versions[0]) versions.push_back(*r);
    // versions is never empty, so last always holds the error of the final version tried when the
    // loop ends.
    Error last;
    for (auto& v : versions) {
        auto m = fetchModelPackageManifestForVersion(ctx, platform, v);
        if (!m) {
            last = m.error();
            continue;
        }
        // The first manifest that fetches and validates decides the result. If its entries are
        // bad, that error is returned and the next version is not tried.
        return modelPackagesFromManifest(platform, v, *m);
    }
    return fail(last);
}

Result<std::vector<ModelPackageInfo>> modelPackagesFromManifest(std::string_view platform,
                                                                    std::string_view version,
                                                                    const ModelPackageManifest& manifest) {
    // The folder is the manifest address without its file name.
    std::string folder = modelPackageManifestURLForVersion(platform, version);
    constexpr std::string_view kName = "/model-packages-manifest.json";
    if (folder.ends_with(kName)) folder.resize(folder.size() - kName.size());
    std::vector<ModelPackageInfo> out;
    // A present but invalid entry fails the whole manifest; a package from the other entry is not
    // returned alone.
    if (manifest.runtime) {
        auto s = modelPackageFromManifestEntry("runtime", labelFor("runtime", platform), folder, *manifest.runtime);
        if (!s) return fail(s.error());
        out.push_back(*s);
    }
    if (manifest.modelCache) {
        auto s = modelPackageFromManifestEntry("model_cache", labelFor("model_cache", platform), folder,
                                                   *manifest.modelCache);
        if (!s) return fail(s.error());
        out.push_back(*s);
    }
    // A manifest must supply at least one of the two packages.
    if (out.empty()) return fail("manifest does not contain runtime or model cache packages");
    sortByTarget(out);
    return out;
}

Result<ModelPackageInfo> modelPackageFromManifestEntry(std::string_view target, std::string label,
                                                           std::string_view folderURL,
                                                           const ModelPackageManifestEntry& entry) {
    auto url = resolveManifestPackageFileURL(folderURL, entry.file);
    if (!url) return fail(wrap(fmt::format("resolve {} manifest file", target), url.error()));
    ModelPackageInfo s;
    s.target = target;
    s.label = std::move(label);
    s.url = *url;
    s.sha256 = normalizeHex(entry.sha256);
    std::string sig = trim(entry.signature);
    std::string keyId = trim(entry.keyId);
    // Unlike the built-in table, a manifest key id is put in front whenever it is non-empty, even
    // when the signature is empty.
    s.signature = keyId.empty() ? sig : keyId + ":" + sig;
    s.expectedKeyId = modelPackageExpectedKeyID(sig, keyId);
    // Checked after the entry is built; a missing digest fails here even though the file name
    // resolved.
    if (isBlank(s.url) || isBlank(s.sha256)) return fail(fmt::format("{} manifest entry missing file or sha256", target));
    return s;
}

// Rejects empty names, backslashes, leading '/' and any name whose cleaned form is ".", ".." or
// starts with "../", so the file always stays under the folder address.
Result<std::string> resolveManifestPackageFileURL(std::string_view folderURL, std::string_view file) {
    std::string f = trim(file);
    if (f.empty()) return fail("empty file name");
    if (contains(f, "\\")) return fail(fmt::format("invalid path separator in {}", quoteGo(f)));
    if (f.starts_with('/')) return fail(fmt::format("absolute path is not allowed: {}", quoteGo(f)));
    std::string clean = cleanPath(f);
    if (clean == "." || clean == ".." || clean.starts_with("../"))
        return fail(fmt::format("path traversal is not allowed: {}", quoteGo(f)));
    std::string base(folderURL);
    while (base.ends_with('/')) base.pop_back();
    while (clean.starts_with('/')) clean.erase(0, 1);
    // The folder's trailing slashes and the name's leading slashes were stripped, so they are
    // joined by exactly one '/'.
    return base + "/" + clean;
}

// A remote package replaces the built-in package of the same target as a whole, digest included.
// Within one list the last entry per target wins, and std::map returns the result ordered by
// target.
std::vector<ModelPackageInfo> mergeModelPackageInfos(const std::vector<ModelPackageInfo>& builtIn,
                                                     const std::vector<ModelPackageInfo>& remote) {
    std::map<std::string, ModelPackageInfo> byTarget;
    for (auto& s : builtIn) byTarget[s.target] = s;
    for (auto& s : remote) byTarget[s.target] = s;
    std::vector<ModelPackageInfo> out;
    for (auto& [_, s] : byTarget) out.push_back(s);
    return out;
}

// Only the first package with the target is considered. An incomplete first match fails even if a
// later one is complete, and a missing target gets a different message.
Result<ModelPackageInfo> findModelPackageInfo(std::string_view target, const std::vector<ModelPackageInfo>& pkgs) {
    for (auto& s : pkgs) {
        if (s.target != target) continue;
        if (isBlank(s.url) || isBlank(s.sha256))
            return fail(fmt::format("{} 下载配置不完整，请设置 URL 和 SHA256", target));
        return s;
    }
    return fail(fmt::format("未配置 {} 下载包", target));
}

}  // namespace selvane::ai
