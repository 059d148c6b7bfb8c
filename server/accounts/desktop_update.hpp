// Desktop self-update: learns the latest release from the central service
// (else from the built-in catalog), downloads this platform's archive in the
// background, checks its SHA-256 before anything is unpacked, unpacks it
// under "desktop-update/staging/v<version>" and, on request, writes and
// starts the apply script, then asks the process to shut down so the
// script can swap the executable and start the new one with the same
// arguments. The version and file name that arrive from the network must be
// plain names before any path is built from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "versioninfo/versioninfo.hpp"

namespace selvane::accounts {

struct DesktopUpdateState {
    bool supported = false;
    std::string status;
    std::string currentVersion;
    std::string latestVersion;
    std::string readyVersion;
    int64_t progressBytes = 0;
    int64_t progressTotal = 0;
    std::string error;
    std::string downloadPageUrl;

    json::object toJSON() const;
};

struct DesktopUpdateReply {
    int status = 200;
    std::string message;
    DesktopUpdateState state;
};

struct DesktopUpdateReadyMetadata {
    std::string version;
    std::string executablePath;
    std::string binaryPath;
};

// True for a name that can be one path element: not empty, not "." or
// "..", no separator, no NUL, no leading or trailing space.
bool isPlainPathName(std::string_view name);

class DesktopUpdateManager {
public:
    static constexpr std::string_view kPlatform = "linux-x64";
    static constexpr std::string_view kExecutableName = "selvane";

    struct Options {
        std::string dataDir;
        std::string currentVersion;  // trimmed server version text
        std::string executablePath;  // empty: the running executable
        std::string workingDir;      // empty: the process's, else the executable's folder
        std::optional<std::vector<std::string>> args;  // unset: this process's arguments
        std::optional<std::string> centerBaseURL;  // unset: the build setting
        std::chrono::seconds downloadStall{60};
    };

    explicit DesktopUpdateManager(Options opts);
    ~DesktopUpdateManager();

    void setRestartFunc(std::function<void()> fn);
    DesktopUpdateState state(const Context& ctx);
    DesktopUpdateReply startDownload(const Context& ctx);
    DesktopUpdateReply applyDownloadedUpdate(const Context& ctx);
    // Ends a running download and waits for its task.
    void close();

    bool supported() const;
    std::string updateDir() const;

private:
    struct Latest {
        versioninfo::Release release;
        std::optional<versioninfo::DesktopDownload> download;
        std::string pageURL;
    };
    Latest latestReleaseState(const Context& ctx);
    DesktopUpdateState baseStateLocked(const Latest& l) const;
    DesktopUpdateState stateLocked(const Latest& l) const;
    void clearReadyArtifactsLocked();
    void runDownload(versioninfo::Release release, versioninfo::DesktopDownload dl);
    Result<DesktopUpdateReadyMetadata> downloadAndPrepare(const versioninfo::Release& release,
                                                          const versioninfo::DesktopDownload& dl);
    Result<std::string> prepareApplyHelperLocked();
    std::string baseURL() const;

    Options opts_;
    std::string executableName_;
    std::vector<std::string> args_;

    mutable std::mutex mu_;
    std::string status_ = "idle";
    int64_t progressBytes_ = 0, progressTotal_ = 0;
    std::string errMessage_;
    std::optional<DesktopUpdateReadyMetadata> ready_;
    std::function<void()> restartFn_;
    std::thread download_;
    Context downloadCtx_;
    CancelFunc cancelDownload_;
    bool closed_ = false;
};

}  // namespace selvane::accounts
