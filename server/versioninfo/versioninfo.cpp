/*
 * Turns release-catalog JSON into Manifest, Release and DesktopDownload values, validates them,
 * and writes them back out as JSON. LoadCatalog parses the bytes and accepts either a manifest
 * object with a "releases" array or a bare array of releases. It then normalizes every release,
 * checks the required fields and unique versions, and resolves which release is the latest.
 * shippedCatalog runs LoadCatalog once over the embedded catalog text and keeps the result.
 * UpgradeInfo gets the same decode and encode treatment, and the version-label helpers prefix a
 * "v" for display.
 */
#include "versioninfo/versioninfo.hpp"

#include <fmt/format.h>

#include <set>

#include "core/build_settings.hpp"
#include "core/text.hpp"

namespace selvane::versioninfo {
namespace {

// Copies the six string fields in list order and stops at the first field whose read fails,
// returning that status. The result of reading sizeBytes becomes the function's result.
Status decodeDownload(const json::value& v, DesktopDownload& d) {
    auto f = JsonFields::of(v);
    if (!f) return fail(f.error());
    for (auto [key, out] : {std::pair<const char*, std::string*>{"platform", &d.platform},
                            {"title", &d.title},
                            {"summary", &d.summary},
                            {"filename", &d.filename},
                            {"url", &d.url},
                            {"sha256", &d.sha256}}) {
        if (auto s = f->get(key, *out); !s) return s;
    }
    return f->get("sizeBytes", d.sizeBytes);
}

// Accepts only a JSON array; any other kind yields an unmarshal error naming it as object, string,
// number or value. LoadCatalog relies on this error when a document is neither form.
Result<std::vector<Release>> decodeReleaseList(const json::value& v) {
    if (!v.is_array()) {
        return fail(Error(fmt::format("json: cannot unmarshal {} into value of type []Release",
                                      v.is_object() ? "object" : v.is_string() ? "string" : v.is_number() ? "number" : "value")));
    }
    std::vector<Release> out;
    for (const auto& item : v.as_array()) {
        // A null element becomes a default Release with an empty version, which LoadCatalog then
        // rejects as a missing version at that index.
        if (item.is_null()) {
            out.emplace_back();
            continue;
        }
        auto r = decodeRelease(item);
        if (!r) return fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

Result<Manifest> decodeManifest(const json::value& v) {
    auto f = JsonFields::of(v);
    if (!f) return fail(f.error());
    Manifest m;
    if (auto s = f->get("generatedAt", m.generatedAt); !s) return fail(s.error());
    if (auto s = f->get("latestVersion", m.latestVersion); !s) return fail(s.error());
    // "releases" is optional here; when it is absent the list stays empty, and LoadCatalog takes
    // that as its cue to retry the document as a bare array.
    if (const auto* rs = f->find("releases")) {
        auto list = decodeReleaseList(*rs);
        if (!list) return fail(list.error());
        m.releases = std::move(*list);
    }
    return m;
}

void normalizeRelease(Release& r) {
    r.version = normalizeVersion(r.version);
    r.tag = trim(r.tag);
    r.releasedAt = trim(r.releasedAt);
    r.summary = trim(r.summary);
    for (auto& d : r.desktopDownloads) {
        d.platform = trim(d.platform);
        d.title = trim(d.title);
        d.summary = trim(d.summary);
        d.filename = trim(d.filename);
        d.url = trim(d.url);
        // Lowercases the hash as well as trimming it, so stored hashes are always lowercase hex,
        // whatever the case in the catalog.
        d.sha256 = trim(toLower(d.sha256));
    }
}

}  // namespace

json::value DesktopDownload::toJSON() const {
    json::object o;
    o["platform"] = platform;
    putOmitEmpty(o, "title", title);
    putOmitEmpty(o, "summary", summary);
    putOmitEmpty(o, "filename", filename);
    putOmitEmpty(o, "url", url);
    putOmitEmpty(o, "sha256", sha256);
    putOmitZero(o, "sizeBytes", sizeBytes);
    return o;
}

json::value Release::toJSON() const {
    json::object o;
    o["version"] = version;
    putOmitEmpty(o, "tag", tag);
    // releasedAt is always written, even when empty, while tag and summary are dropped when empty.
    o["releasedAt"] = releasedAt;
    putOmitEmpty(o, "summary", summary);
    if (!desktopDownloads.empty()) {
        json::array a;
        for (const auto& d : desktopDownloads) a.push_back(d.toJSON());
        o["desktopDownloads"] = std::move(a);
    }
    return o;
}

json::value Manifest::toJSON() const {
    json::object o;
    putOmitEmpty(o, "generatedAt", generatedAt);
    putOmitEmpty(o, "latestVersion", latestVersion);
    // The releases key is always present, as an empty array when there are no releases.
    json::array a;
    for (const auto& r : releases) a.push_back(r.toJSON());
    o["releases"] = std::move(a);
    return o;
}

Result<Release> decodeRelease(const json::value& v) {
    auto f = JsonFields::of(v);
    if (!f) return fail(f.error());
    Release r;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"version", &r.version},
                            {"tag", &r.tag},
                            {"releasedAt", &r.releasedAt},
                            {"summary", &r.summary}}) {
        if (auto s = f->get(key, *out); !s) return fail(s.error());
    }
    if (const auto* ds = f->find("desktopDownloads")) {
        if (!ds->is_array()) return fail("json: cannot unmarshal value into field desktopDownloads of type []DesktopDownload");
        for (const auto& item : ds->as_array()) {
            DesktopDownload d;
            // A null download entry is kept as a default DesktopDownload rather than skipped, so
            // entries keep their positions.
            if (!item.is_null()) {
                if (auto s = decodeDownload(item, d); !s) return fail(s.error());
            }
            r.desktopDownloads.push_back(std::move(d));
        }
    }
    return r;
}

Result<Catalog> LoadCatalog(std::string_view bytes) {
    std::vector<Release> releases;
    Manifest manifest;
    auto parsed = parseJSON(bytes);
    if (!parsed) return fail(wrap("decode release catalog", parsed.error()));
    auto m = decodeManifest(*parsed);
    // An error from decodeManifest is discarded here. Any failure, or an object without releases,
    // falls through to the bare-array attempt, so an object lacking "releases" surfaces as the
    // "cannot unmarshal object" error instead.
    if (m && !m->releases.empty()) {
        manifest = std::move(*m);
    } else {
        auto list = decodeReleaseList(*parsed);
        if (!list) return fail(wrap("decode release catalog", list.error()));
        manifest = Manifest{};
        manifest.releases = std::move(*list);
    }
    if (manifest.releases.empty()) return fail("decode release catalog: empty history");

    std::set<std::string> seen;
    // Each release is normalized before it is checked, so duplicates are detected on normalized
    // values; for example, "v1.0.0" and " 1.0.0" both become "1.0.0" and collide.
    for (size_t i = 0; i < manifest.releases.size(); ++i) {
        auto& r = manifest.releases[i];
        normalizeRelease(r);
        if (r.version.empty()) return fail(fmt::format("decode release catalog: releases[{}] missing version", i));
        if (r.releasedAt.empty()) return fail(fmt::format("decode release catalog: releases[{}] missing releasedAt", i));
        if (!seen.insert(r.version).second) {
            return fail(fmt::format("decode release catalog: duplicate version {}", quoteGo(r.version)));
        }
    }

    std::string latest = normalizeVersion(manifest.latestVersion);
    // When latestVersion is blank, the first release is taken as the latest, so list order matters
    // in that case.
    if (latest.empty()) latest = manifest.releases.front().version;
    const Release* found = nullptr;
    for (const auto& r : manifest.releases) {
        if (r.version == latest) {
            found = &r;
            break;
        }
    }
    if (!found) return fail(fmt::format("decode release catalog: latestVersion {} not found", quoteGo(latest)));

    Catalog c;
    c.latest = *found;
    // Rewrites latestVersion with the matched release's normalized version, so "v1.10.0" is stored
    // as "1.10.0".
    manifest.latestVersion = found->version;
    // history is copied from the manifest before the manifest is moved on the next line; swapping
    // the two lines would copy an emptied vector.
    c.history = manifest.releases;
    c.manifest = std::move(manifest);
    return c;
}

const Result<Catalog>& shippedCatalog() {
    // The function-local static is initialized once, thread-safely. A failed load is cached too
    // and is never retried.
    static const Result<Catalog> catalog = LoadCatalog(shippedReleaseCatalog());
    return catalog;
}

// Strips only a lowercase "v" that is the very first character, then trims. So "v 1.2" becomes
// "1.2", while " v1.2" becomes "v1.2" because the space comes first.
std::string normalizeVersion(std::string_view text) {
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return trim(text);
}


json::value UpgradeInfo::toJSON() const {
    json::object o;
    putOmitEmpty(o, "currentVersion", currentVersion);
    putOmitEmpty(o, "type", type);
    o["force"] = force;
    putOmitEmpty(o, "message", message);
    putOmitEmpty(o, "downloadPageUrl", downloadPageUrl);
    o["latestRelease"] = latestRelease.toJSON();
    return o;
}

// Returns true only when every field, including each release field and the downloads list, is
// unset and force is false.
bool UpgradeInfo::empty() const {
    const auto& r = latestRelease;
    return currentVersion.empty() && type.empty() && !force && message.empty() && downloadPageUrl.empty() &&
           r.version.empty() && r.tag.empty() && r.releasedAt.empty() && r.summary.empty() &&
           r.desktopDownloads.empty();
}

Result<UpgradeInfo> decodeUpgradeInfo(const json::value& v) {
    auto f = JsonFields::of(v);
    if (!f) return fail(f.error());
    UpgradeInfo u;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"currentVersion", &u.currentVersion},
                            {"type", &u.type},
                            {"message", &u.message},
                            {"downloadPageUrl", &u.downloadPageUrl}}) {
        if (auto s = f->get(key, *out); !s) return fail(s.error());
    }
    // force is a bool, so it is read apart from the string loop above.
    if (auto s = f->get("force", u.force); !s) return fail(s.error());
    if (const auto* r = f->find("latestRelease")) {
        auto rel = versioninfo::decodeRelease(*r);
        if (!rel) return fail(rel.error());
        u.latestRelease = std::move(*rel);
    }
    return u;
}

// Trims the input and adds "v" unless it already starts with "v" or "V". For example, "1.10.0"
// becomes "v1.10.0", "V2" stays "V2", and blank input stays empty.
std::string versionLabel(std::string_view version) {
    std::string v = trim(version);
    if (v.empty()) return v;
    if (v.front() == 'v' || v.front() == 'V') return v;
    return "v" + v;
}

std::string serverVersionLabel() { return versionLabel(serverVersionText()); }

}  // namespace selvane::versioninfo
