// Desktop releases: the catalog format, the shipped catalog, version text
// rules, and the upgrade notice that the central service attaches to
// session answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace selvane::versioninfo {

struct DesktopDownload {
    std::string platform;
    std::string title;
    std::string summary;
    std::string filename;
    std::string url;
    std::string sha256;
    int64_t sizeBytes = 0;

    json::value toJSON() const;
};

struct Release {
    std::string version;
    std::string tag;
    std::string releasedAt;
    std::string summary;
    std::vector<DesktopDownload> desktopDownloads;

    json::value toJSON() const;
};

struct Manifest {
    std::string generatedAt;
    std::string latestVersion;
    std::vector<Release> releases;

    json::value toJSON() const;
};

struct Catalog {
    Manifest manifest;  // latestVersion set to the latest release's version
    Release latest;
    std::vector<Release> history;  // file order
};

// Decoding of one release record (lenient keys; a wrong type fails).
Result<Release> decodeRelease(const json::value& v);

Result<Catalog> LoadCatalog(std::string_view bytes);

// The catalog built into the program, and its parsed form (loaded once;
// callers check shippedCatalog() at start-up).
std::string_view shippedReleaseCatalog();
const Result<Catalog>& shippedCatalog();

// Drops one leading lower-case "v", then trims.
std::string normalizeVersion(std::string_view text);


// The upgrade notice of the central service, passed on to the web client.
struct UpgradeInfo {
    std::string currentVersion;
    std::string type;
    bool force = false;
    std::string message;
    std::string downloadPageUrl;
    versioninfo::Release latestRelease;

    json::value toJSON() const;
    // True when nothing at all is set (treated as no notice).
    bool empty() const;
};

// Decodes a notice; fails on a wrong type.
Result<UpgradeInfo> decodeUpgradeInfo(const json::value& v);

// The display label of the server version ("v1.10.1").
std::string serverVersionLabel();
// Same rule for any version text.
std::string versionLabel(std::string_view version);

}  // namespace selvane::versioninfo
