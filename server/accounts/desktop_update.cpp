// The desktop update manager; see desktop_update.hpp. The network is never
// used while the manager's lock is held; the download runs on one
// background task at a time.
#include "accounts/desktop_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url.hpp>
#include <filesystem>

#include "accounts/center_client.hpp"
#include "accounts/update_apply_script.hpp"
#include "core/archive_library.hpp"
#include "core/build_settings.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/client.hpp"

namespace selvane::accounts {
namespace {

namespace fs = std::filesystem;

// A bounded wait and answer size for the latest-release query; the shipped catalog is used when it
// fails.
constexpr auto kLatestTimeout = std::chrono::seconds(5);
constexpr size_t kLatestAnswerLimit = 1 << 20;

std::string readyPath(const std::string& updateDir) { return updateDir + "/ready.json"; }

// Removing a path that does not exist is not an error, so callers may clear folders that were
// never created.
Status removeTree(const std::string& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return fail(sysError("remove " + p, ec.value()));
    return ok();
}

// Data goes to path + ".tmp" and is renamed into place, so readers see either the old file or the
// whole new one; EINTR and short writes are retried, and fchmod applies mode without the umask
// that open uses.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(sysError("open " + tmp, errno));
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(sysError("write " + tmp, e));
        }
        off += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    if (::close(fd) != 0) return fail(sysError("close " + tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename " + tmp, errno));
    return ok();
}

// /proc/self/cmdline is NUL-separated and its first element, the program, is skipped;
// "app\0--port\08080\0" gives ["--port", "8080"]. An unreadable file gives no arguments.
std::vector<std::string> processArgs() {
    std::vector<std::string> args;
    auto text = readFile("/proc/self/cmdline");
    if (!text) return args;
    size_t start = 0;
    bool first = true;
    for (size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] != '\0') continue;
        if (!first) args.push_back(text->substr(start, i - start));
        first = false;
        start = i + 1;
    }
    return args;
}

// An empty string when the link cannot be read.
std::string runningExecutable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string baseNameOf(std::string_view p) {
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
std::string dirNameOf(std::string_view p) {
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

Error archiveError(const ArchiveLibrary& ar, struct archive* a) {
    const char* s = ar.archive_error_string(a);
    return Error(s ? s : "archive error");
}

// Unpacks regular files and folders below dest; an entry whose path leaves
// dest (absolute, "..") or that is a link or device fails the whole archive.
Status extractUpdateArchive(const Context& ctx, const std::string& archivePath, const std::string& dest) {
    auto lib = archiveLibrary();
    if (!lib) return fail(lib.error());
    const ArchiveLibrary& ar = **lib;
    ArchiveReader a = newArchiveReader(ar);
    std::string lower = toLower(archivePath);
    // The format follows the lowercased suffix, so "App.TGZ" gets the gzip filter and tar reader;
    // any other suffix is refused before the file is opened.
    if (endsWith(lower, ".zip")) {
        ar.archive_read_support_format_zip(a.get());
    } else if (endsWith(lower, ".tar.gz") || endsWith(lower, ".tgz")) {
        ar.archive_read_support_filter_gzip(a.get());
        ar.archive_read_support_format_tar(a.get());
    } else if (endsWith(lower, ".tar")) {
        ar.archive_read_support_format_tar(a.get());
    } else {
        return fail("unsupported archive format: " + baseNameOf(archivePath));
    }
    if (ar.archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail(wrap("open archive", archiveError(ar, a.get())));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        // Cancellation is checked between entries, so close() can stop a long extraction.
        if (auto e = ctx.err()) return fail(*e);
        struct archive_entry* e = nullptr;
        int r = ar.archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // Warnings are accepted; only results worse than ARCHIVE_WARN fail.
        if (r < ARCHIVE_WARN) return fail(wrap("read archive entry", archiveError(ar, a.get())));
        std::string name = ar.archive_entry_pathname(e) ? ar.archive_entry_pathname(e) : "";
        std::string clean = cleanPath(name);
        // The cleaned path decides; for example "a/../../x" cleans to "../x" and is refused, as
        // are empty names and entries that clean to ".".
        if (name.empty() || isAbsolutePath(name) || clean == ".." || startsWith(clean, "../") || clean == ".")
            return fail("archive entry outside the extraction root: " + quoteGo(name));
        std::string target = dest + "/" + clean;
        auto type = ar.archive_entry_filetype(e);
        if (type == AE_IFDIR) {
            if (auto s = mkdirAll(target, 0755); !s) return s;
            continue;
        }
        // Symlinks, devices and hard-link entries are all refused, not skipped.
        if (type != AE_IFREG || ar.archive_entry_hardlink(e) != nullptr)
            return fail("archive entry is not a regular file: " + quoteGo(name));
        if (auto s = mkdirAll(dirNameOf(target), 0755); !s) return s;
        // Only the executable bits matter: any of them gives 0755, none gives 0644.
        mode_t perm = (ar.archive_entry_perm(e) & 0111) ? 0755 : 0644;
        // O_EXCL and O_NOFOLLOW make an existing file or link at the target fail the create, so a
        // name repeated in the archive fails and no link is followed.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm);
        if (fd < 0) return fail(sysError("create " + target, errno));
        for (;;) {
            la_ssize_t n = ar.archive_read_data(a.get(), buf.data(), buf.size());
            if (n < 0) {
                ::close(fd);
                return fail(wrap("read archive data", archiveError(ar, a.get())));
            }
            // A read of 0 marks the end of this entry's data.
            if (n == 0) break;
            size_t off = 0;
            while (off < static_cast<size_t>(n)) {
                ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n) - off);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    int err = errno;
                    ::close(fd);
                    return fail(sysError("write " + target, err));
                }
                off += static_cast<size_t>(w);
            }
        }
        if (::close(fd) != 0) return fail(sysError("close " + target, errno));
    }
    return ok();
}

// The first regular file named like the executable, walking depth first
// in lexical order (a folder's content comes at its own name's place).
Result<std::optional<std::string>> locatePreparedDesktopBinary(const std::string& root) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // Entries are collected first so they can be sorted by file name before any is visited.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return fail(sysError("read " + root, ec.value()));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
        // Symlinks are skipped, so the search never follows one out of the staging folder.
        if (e.is_symlink(ec)) continue;
        if (e.is_directory(ec)) {
            auto inner = locatePreparedDesktopBinary(e.path().string());
            // Returns on an error or a hit from the sub-folder; an empty result keeps the search
            // going.
            if (!inner || *inner) return inner;
            continue;
        }
        // The name is compared without regard to case, so "App" and "app" both match when one of
        // them is the executable name.
        if (e.is_regular_file(ec) && equalFold(e.path().filename().string(), DesktopUpdateManager::kExecutableName))
            return std::optional<std::string>(e.path().string());
    }
    return std::optional<std::string>();
}

}  // namespace

// Accepts a single path element: "1.2.3" passes, while "a/b", "..", " 1.2" and names with control
// characters fail. Bytes of 0x80 and above pass.
bool isPlainPathName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (trim(name) != name) return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

// supported and status are always present; empty strings and zero progress values are left out.
json::object DesktopUpdateState::toJSON() const {
    json::object o;
    o["supported"] = supported;
    o["status"] = status;
    auto put = [&](const char* k, const std::string& v) {
        if (!v.empty()) o[k] = v;
    };
    put("currentVersion", currentVersion);
    put("latestVersion", latestVersion);
    put("readyVersion", readyVersion);
    if (progressBytes != 0) o["progressBytes"] = progressBytes;
    if (progressTotal != 0) o["progressTotal"] = progressTotal;
    put("error", error);
    put("downloadPageUrl", downloadPageUrl);
    return o;
}

DesktopUpdateManager::DesktopUpdateManager(Options opts) : opts_(std::move(opts)) {
    opts_.currentVersion = trim(opts_.currentVersion);
    // Without a configured path the running executable is used; an empty name then makes
    // supported() false.
    opts_.executablePath = trim(opts_.executablePath.empty() ? runningExecutable() : opts_.executablePath);
    executableName_ = opts_.executablePath.empty() ? std::string() : baseNameOf(opts_.executablePath);
    if (trim(opts_.workingDir).empty()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        // When the current folder cannot be read, the executable's folder is used.
        opts_.workingDir = ec ? dirNameOf(opts_.executablePath) : cwd.string();
    }
    opts_.workingDir = trim(opts_.workingDir);
    // Configured arguments win; otherwise the process's own, without the program name.
    args_ = opts_.args ? *opts_.args : processArgs();

    // The ready update of an earlier run, when it still fits this executable.
    auto text = readFile(readyPath(updateDir()));
    if (!text) return;
    auto v = parseJSON(*text);
    if (!v || !v->is_object()) return;
    const auto& o = v->as_object();
    auto str = [&](const char* k) -> std::string {
        auto it = o.find(k);
        return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
    };
    DesktopUpdateReadyMetadata m{trim(str("version")), trim(str("executablePath")), trim(str("binaryPath"))};
    // The version must be a plain name because it later forms the staging folder's path.
    if (m.binaryPath.empty() || m.version.empty() || !isPlainPathName(m.version)) return;
    struct stat st {};
    if (::stat(m.binaryPath.c_str(), &st) != 0) return;
    // A record without executablePath is accepted; one naming another executable is ignored.
    if (!m.executablePath.empty() && m.executablePath != opts_.executablePath) return;
    ready_ = m;
}

DesktopUpdateManager::~DesktopUpdateManager() { close(); }

void DesktopUpdateManager::close() {
    std::thread t;
    {
        std::lock_guard lk(mu_);
        // closed_ is set under the lock so startDownload starts no new task; the join happens
        // outside because runDownload takes the same lock when it ends.
        closed_ = true;
        if (cancelDownload_) cancelDownload_();
        t = std::move(download_);
    }
    if (t.joinable()) t.join();
}

std::string DesktopUpdateManager::updateDir() const { return opts_.dataDir + "/desktop-update"; }

bool DesktopUpdateManager::supported() const {
    return !kPlatform.empty() && equalFold(executableName_, kExecutableName);
}

void DesktopUpdateManager::setRestartFunc(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    restartFn_ = std::move(fn);
}

std::string DesktopUpdateManager::baseURL() const {
    // A configured base address wins over the build settings; trailing slashes are stripped so
    // paths can be appended.
    std::string b = trim(opts_.centerBaseURL ? *opts_.centerBaseURL : centerBaseURL());
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

// Callers run this before taking mu_, so the network query never happens under the lock.
DesktopUpdateManager::Latest DesktopUpdateManager::latestReleaseState(const Context& parent) {
    Latest l;
    std::string base = baseURL();
    bool found = false;
    // The digest that guards the archive comes from here: https only, but
    // for a service on this machine.
    auto u = boost::urls::parse_uri(base);
    // http is allowed only for a loopback host; any other address skips the query and uses the
    // shipped catalog.
    bool trusted = u && u->has_authority() && !u->host().empty() &&
                   (toLower(u->scheme()) == "https" || (toLower(u->scheme()) == "http" && isLoopbackHost(u->host())));
    if (trusted) {
        auto [ctx, cancel] = scoped(Context::withTimeout(parent, kLatestTimeout));
        http::ClientRequest req;
        req.url = base + "/api/version/latest";
        req.replyLimit = kLatestAnswerLimit;
        req.noProxy = "localhost,127.0.0.1,::1";
        auto reply = http::fetch(ctx, req);
        // A transport error, a status other than 200, a truncated reply, a missing "latest" or a
        // version that normalizes to empty all fall back to the shipped catalog; without one the
        // release stays empty.
        if (!reply.err && reply.status == 200 && !reply.truncated) {
            if (auto v = parseJSON(reply.body); v && v->is_object()) {
                auto it = v->as_object().find("latest");
                if (it != v->as_object().end()) {
                    if (auto rel = versioninfo::decodeRelease(it->value());
                        rel && !versioninfo::normalizeVersion(rel->version).empty()) {
                        l.release = std::move(*rel);
                        found = true;
                    }
                }
            }
        }
    }
    if (!found) {
        if (const auto& catalog = versioninfo::shippedCatalog()) l.release = catalog->latest;
    }
    // The first download for this platform that has a digest; one without a digest is never
    // chosen.
    for (const auto& d : l.release.desktopDownloads) {
        if (trim(d.platform) == kPlatform && !trim(d.sha256).empty()) {
            l.download = d;
            break;
        }
    }
    l.pageURL = base.empty() ? std::string() : base + "/";
    return l;
}

// Only the fixed fields; status and progress are left for the caller.
DesktopUpdateState DesktopUpdateManager::baseStateLocked(const Latest& l) const {
    DesktopUpdateState s;
    s.supported = supported();
    s.currentVersion = opts_.currentVersion;
    s.latestVersion = l.release.version;
    s.downloadPageUrl = l.pageURL;
    return s;
}

DesktopUpdateState DesktopUpdateManager::stateLocked(const Latest& l) const {
    DesktopUpdateState s = baseStateLocked(l);
    // The raw status, "idle" when none was set yet.
    s.status = status_.empty() ? "idle" : status_;
    s.progressBytes = progressBytes_;
    s.progressTotal = progressTotal_;
    s.error = trim(errMessage_);
    if (ready_) s.readyVersion = trim(ready_->version);
    return s;
}

DesktopUpdateState DesktopUpdateManager::state(const Context& ctx) {
    Latest l = latestReleaseState(ctx);
    std::lock_guard lk(mu_);
    DesktopUpdateState s = baseStateLocked(l);
    s.status = "unsupported";
    if (!s.supported) return s;
    // The update was applied: its files are no longer needed.
    if (ready_ && trim(ready_->version) == opts_.currentVersion) clearReadyArtifactsLocked();
    if (ready_) s.readyVersion = trim(ready_->version);
    s.progressBytes = progressBytes_;
    s.progressTotal = progressTotal_;
    s.error = trim(errMessage_);
    const std::string& latest = s.latestVersion;
    // Checked in this order: with current 1.0 and latest 1.1 available for this platform, a ready
    // 1.1 gives "downloaded", none gives "available"; a stored "failed" shows only while latest
    // differs from current.
    if (status_ == "applying" || status_ == "downloading") {
        s.status = status_;
    } else if (status_ == "failed" && !latest.empty() && latest != opts_.currentVersion) {
        s.status = "failed";
    } else if (latest.empty() || opts_.currentVersion.empty() || latest == opts_.currentVersion || !l.download) {
        s.status = "idle";
    } else if (s.readyVersion == latest) {
        s.status = "downloaded";
    } else {
        s.status = "available";
    }
    return s;
}

DesktopUpdateReply DesktopUpdateManager::startDownload(const Context& ctx) {
    Latest l = latestReleaseState(ctx);
    std::lock_guard lk(mu_);
    DesktopUpdateReply r;
    if (!supported()) {
        r.state = baseStateLocked(l);
        r.state.status = "unsupported";
        r.status = 409;
        r.message = "当前运行模式不支持自动下载";
        return r;
    }
    // The version, download and current version are checked before the running task, so an
    // unsupported or needless request never starts one.
    if (l.release.version.empty() || !l.download || l.release.version == opts_.currentVersion) {
        r.state = baseStateLocked(l);
        r.state.status = "idle";
        r.status = 409;
        r.message = l.release.version == opts_.currentVersion && l.download ? "当前已经是最新版本"
                                                                              : "当前平台没有可用的新版本下载包";
        // This overrides the line above, so the "latest already" message appears only when a
        // download exists and the versions match.
        if (l.release.version.empty() || !l.download) r.message = "当前平台没有可用的新版本下载包";
        return r;
    }
    // A second request while downloading only reports the running task's state.
    if (status_ == "downloading") {
        r.state = stateLocked(l);
        return r;
    }
    // The matching version is already prepared, so it is reported as downloaded without a new
    // download.
    if (ready_ && trim(ready_->version) == l.release.version) {
        status_ = "downloaded";
        errMessage_.clear();
        r.state = stateLocked(l);
        return r;
    }
    if (closed_) {
        r.state = stateLocked(l);
        r.status = 409;
        r.message = "当前运行模式不支持自动下载";
        return r;
    }
    // The status changes before the thread starts, so a concurrent caller sees "downloading" and
    // returns at the check above.
    status_ = "downloading";
    progressBytes_ = progressTotal_ = 0;
    errMessage_.clear();
    if (download_.joinable()) download_.join();  // the earlier task has ended: its status was set
    // The download's context comes from background, not from the request, so it outlives the
    // request; only close() cancels it.
    auto [dctx, cancel] = Context::withCancel(Context::background());
    downloadCtx_ = dctx;
    cancelDownload_ = cancel;
    // The thread gets its own copies of the release and download.
    download_ = std::thread([this, rel = l.release, dl = *l.download] { runDownload(rel, dl); });
    r.state = stateLocked(l);
    return r;
}

void DesktopUpdateManager::runDownload(versioninfo::Release release, versioninfo::DesktopDownload dl) {
    auto result = downloadAndPrepare(release, dl);
    std::lock_guard lk(mu_);
    // A failure clears progress; a success keeps the final values set by downloadAndPrepare.
    if (!result) {
        status_ = "failed";
        errMessage_ = result.error().message();
        progressBytes_ = progressTotal_ = 0;
        logf("desktop update download failed: {}", errMessage_);
        return;
    }
    status_ = "downloaded";
    errMessage_.clear();
}

Result<DesktopUpdateReadyMetadata> DesktopUpdateManager::downloadAndPrepare(const versioninfo::Release& release,
                                                                            const versioninfo::DesktopDownload& dl) {
    std::string raw = trim(dl.url);
    if (raw.empty()) return fail("下载地址为空");
    auto ref = boost::urls::parse_uri_reference(raw);
    if (!ref) return fail(wrap("下载地址格式不正确", Error(ref.error().message())));
    std::string address;
    if (ref->has_scheme()) {
        address = raw;
    } else {
        std::string baseText = baseURL() + "/";
        auto base = boost::urls::parse_uri(baseText);
        if (!base) return fail(wrap("更新服务地址格式不正确", Error(base.error().message())));
        boost::urls::url resolved;
        if (auto rr = boost::urls::resolve(*base, *ref, resolved); !rr)
            return fail(wrap("更新服务地址格式不正确", Error(rr.error().message())));
        address = std::string(resolved.buffer());
    }
    // Both become path elements below: no separator, no "..".
    std::string version = trim(release.version);
    std::string fileName = trim(dl.filename);
    if (!isPlainPathName(version)) return fail("更新版本号格式不正确: " + quoteGo(version));
    if (!isPlainPathName(fileName)) return fail("更新包文件名格式不正确: " + quoteGo(fileName));

    std::string dir = updateDir();
    std::string archiveDir = dir + "/downloads/v" + version;
    std::string archivePath = archiveDir + "/" + fileName;
    std::string stagingRoot = dir + "/staging/v" + version;
    if (auto s = mkdirAll(archiveDir, 0755); !s) return fail(wrap("创建更新下载目录失败", s.error()));
    if (auto s = mkdirAll(dir, 0755); !s) return fail(wrap("创建更新状态目录失败", s.error()));

    std::string part = archivePath + ".part";
    // A leftover partial file is removed first; one that is missing is fine.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return fail(wrap("清理旧的临时下载文件失败", sysError("remove " + part, errno)));
    http::ClientRequest req;
    req.url = address;
    req.noProxy = "localhost,127.0.0.1,::1";
    req.followRedirects = true;
    req.stallLimit = opts_.downloadStall;
    int64_t lastReported = 0;
    req.progress = [&](int64_t written, int64_t declared) {
        // One lock per 128 KiB.
        if (written - lastReported < 128 * 1024 && written != declared) return;
        lastReported = written;
        std::lock_guard lk(mu_);
        progressBytes_ = written;
        progressTotal_ = declared;
    };
    // The body goes to the .part file while its sha256 is computed.
    auto got = http::download(downloadCtx_, req, part, 0644);
    switch (got.failedAt) {
    case http::DownloadStep::none:
        break;
    case http::DownloadStep::request:
        return fail(wrap("创建下载请求失败", *got.err));
    case http::DownloadStep::status:
        return fail(fmt::format("下载新版本失败: HTTP {}", got.status));
    case http::DownloadStep::file:
        return fail(wrap("创建临时下载文件失败", *got.err));
    case http::DownloadStep::write:
    case http::DownloadStep::sync:
        return fail(wrap("写入更新包失败", *got.err));
    case http::DownloadStep::transfer:
        // The message tells whether the failure came before or after the local file was created.
        return fail(wrap(got.fileCreated ? "读取更新包失败" : "下载新版本失败", *got.err));
    }
    {
        std::lock_guard lk(mu_);
        progressBytes_ = got.written;
        progressTotal_ = got.declaredLength;
    }
    std::string want = toLower(trim(dl.sha256));
    // The expected digest is lowercased and trimmed first; on a mismatch the archive is never
    // renamed into place.
    if (got.sha256 != want) return fail(fmt::format("更新包校验失败，期望 {}，实际 {}", want, got.sha256));
    if (::rename(part.c_str(), archivePath.c_str()) != 0) return fail(wrap("写入更新包失败", sysError("rename " + part, errno)));

    // Staging is emptied first, because extraction refuses to write over existing files.
    if (auto s = removeTree(stagingRoot); !s) return fail(wrap("清理旧的更新缓存失败", s.error()));
    if (auto s = mkdirAll(stagingRoot, 0755); !s) return fail(wrap("创建更新解压目录失败", s.error()));
    if (auto s = extractUpdateArchive(downloadCtx_, archivePath, stagingRoot); !s)
        return fail(wrap("解压更新包失败", s.error()));
    auto found = locatePreparedDesktopBinary(stagingRoot);
    if (!found) return fail(wrap("查找更新后的桌面程序失败", found.error()));
    if (!*found) return fail(fmt::format("更新包里没有找到 {} 可执行文件", kExecutableName));
    ::chmod((*found)->c_str(), 0755);

    DesktopUpdateReadyMetadata m{version, opts_.executablePath, **found};
    std::lock_guard lk(mu_);
    // The staging folder of the earlier ready version is removed, but only when its version is a
    // plain name, so the path stays below the update folder.
    if (ready_ && trim(ready_->version) != version && isPlainPathName(trim(ready_->version)))
        (void)removeTree(dir + "/staging/v" + trim(ready_->version));
    ready_ = m;
    json::object o;
    o["version"] = m.version;
    o["executablePath"] = m.executablePath;
    o["binaryPath"] = m.binaryPath;
    // ready.json is replaced atomically under the lock, so a later construction reads either the
    // old record or this one.
    if (auto s = writeFileAtomic(readyPath(dir), *encodeJSON(o), 0644); !s) return fail(wrap("写入更新状态失败", s.error()));
    return m;
}

void DesktopUpdateManager::clearReadyArtifactsLocked() {
    if (ready_ && isPlainPathName(trim(ready_->version)))
        (void)removeTree(updateDir() + "/staging/v" + trim(ready_->version));
    ::unlink(readyPath(updateDir()).c_str());
    ready_.reset();
}

Result<std::string> DesktopUpdateManager::prepareApplyHelperLocked() {
    if (!ready_ || trim(ready_->binaryPath).empty()) return fail("没有可用的新版本二进制");
    std::string script = desktopUpdateHelperPath(ready_->binaryPath);
    // The helper is given this process's id, both binary paths, the working folder and the
    // arguments so it can start the new version in place of this one.
    std::string text = buildDesktopApplyHelper(static_cast<long>(::getpid()), opts_.executablePath, ready_->binaryPath,
                                               opts_.workingDir, args_);
    if (auto s = writeFileAtomic(script, text, 0755); !s) return fail(wrap("写入更新 helper 失败", s.error()));
    return script;
}

DesktopUpdateReply DesktopUpdateManager::applyDownloadedUpdate(const Context& ctx) {
    Latest l = latestReleaseState(ctx);
    DesktopUpdateReply r;
    std::string script;
    std::function<void()> restart;
    {
        std::lock_guard lk(mu_);
        if (!supported()) {
            r.state = baseStateLocked(l);
            r.state.status = "unsupported";
            r.status = 409;
            r.message = "当前运行模式不支持自动重启更新";
            return r;
        }
        if (!ready_ || trim(ready_->version).empty()) {
            r.state = stateLocked(l);
            r.status = 409;
            r.message = "新版本还没有下载完成";
            return r;
        }
        // A ready version that is no longer the latest is discarded, so the user must download
        // again.
        if (trim(ready_->version) != l.release.version) {
            clearReadyArtifactsLocked();
            r.state = stateLocked(l);
            r.status = 409;
            r.message = "下载的新版本已经过期，请重新下载";
            return r;
        }
        if (opts_.executablePath.empty()) {
            r.state = stateLocked(l);
            r.status = 409;
            r.message = "无法定位当前可执行文件";
            return r;
        }
        // A failure to write the helper is recorded as status "failed" and answered with status
        // 500.
        auto prepared = prepareApplyHelperLocked();
        if (!prepared) {
            status_ = "failed";
            errMessage_ = prepared.error().message();
            r.state = stateLocked(l);
            r.status = 500;
            r.message = "准备重启更新失败";
            return r;
        }
        script = *prepared;
        status_ = "applying";
        errMessage_.clear();
        r.state = stateLocked(l);
        // The callback is copied under the lock and called after the lock is released, so it never
        // runs while mu_ is held.
        restart = restartFn_;
    }
    // Without a callback the status stays "failed", though the helper script was already written.
    if (!restart) {
        std::lock_guard lk(mu_);
        status_ = "failed";
        errMessage_ = "当前进程没有配置自动重启回调";
        r.status = 409;
        r.message = errMessage_;
        return r;
    }
    if (auto s = startDesktopUpdateHelper(script, opts_.workingDir); !s) {
        std::lock_guard lk(mu_);
        status_ = "failed";
        errMessage_ = "启动更新 helper 失败: " + s.error().message();
        r.status = 500;
        r.message = "启动更新 helper 失败";
        return r;
    }
    logf("desktop update {} applying: the server stops and the helper starts the new version", r.state.readyVersion);
    // The helper is started before the restart, and the reply carries status "applying".
    restart();
    return r;
}

}  // namespace selvane::accounts
