// Desktop self-update against a loopback release service: the latest
// release, one download task, the digest check before anything is staged,
// names from the network that try to leave the update folder, the ready
// update's life, and the apply script run for real on a quoted path.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "accounts/desktop_update.hpp"
#include "accounts/loopback_server.hpp"
#include "accounts/update_apply_script.hpp"
#include "core/fs_paths.hpp"
#include "core/text.hpp"

namespace selvane::accounts {
namespace {

namespace fs = std::filesystem;

// Hex SHA-256 of the bytes, used as the digest a release advertises and as the expected value in
// mismatch messages.
std::string sha256Hex(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return hexEncode(d, sizeof d);
}

// Creates parent folders, writes the bytes in binary mode and then applies perms. The default is
// owner read/write, while scripts pass owner_all so they can be run.
void writeText(const fs::path& p, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

// Returns an empty string when the file cannot be read, so a missing file compares equal to empty
// content.
std::string readText(const fs::path& p) {
    auto r = readFile(p.string());
    return r ? *r : std::string();
}

// A gzip-compressed tar archive of the given files (path, content).
std::string makeTarGz(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& files) {
    // The archive is built in a temporary file under scratch, read back and removed. Removing it
    // keeps the file snapshots taken before and after a download equal.
    std::string path = (scratch / "archive.tmp").string();
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& [name, content] : files) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        // Every entry is a regular file with mode 0755, so a staged executable keeps its execute
        // bits from the archive.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    std::string bytes = readText(path);
    fs::remove(path);
    return bytes;
}

// Every path under root except those under the update folder.
std::set<std::string> filesOutsideUpdates(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // A plain string prefix test, so any relative path beginning with data/desktop-update is
        // ignored. This covers the update folder and everything in it.
        if (startsWith(rel, "data/desktop-update")) continue;
        out.insert(rel);
    }
    return out;
}

struct UpdateRig {
    fs::path root;
    std::mutex mu;
    std::string latestJSON;  // the release service's answer
    std::map<std::string, std::string> files;
    int fileRequests = 0;
    std::unique_ptr<testing::LoopbackServer> service;

    UpdateRig() {
        // The folder name joins the process id and this object's address, so rigs in one run and
        // runs in parallel get distinct roots.
        root = fs::temp_directory_path() / ("selvane-update-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::remove_all(root);
        fs::create_directories(root / "data");
        // The current executable sits at app/selvane, matching the name the manager is normally
        // given.
        writeText(root / "app" / "selvane", "#!/bin/sh\necho old\n", fs::perms::owner_all);
        service = std::make_unique<testing::LoopbackServer>([this](http::Request& r, http::ResponseWriter& w) {
            // The handler runs on the server's thread while the test changes latestJSON and files
            // through offer, hence the shared mutex.
            std::lock_guard lk(mu);
            if (r.path == "/api/version/latest") {
                w.header().set(http::field::content_type, "application/json");
                return (void)w.write(latestJSON);
            }
            if (startsWith(r.path, "/files/")) {
                ++fileRequests;
                // substr(7) drops "/files/", leaving keys like "a-1.11.0". Every /files request is
                // counted, including misses.
                auto it = files.find(r.path.substr(7));
                if (it == files.end()) return writeErrorMessage(w, 404, "not found");
                return (void)w.write(it->second);
            }
            writeErrorMessage(w, 404, "not found");
        });
    }
    ~UpdateRig() { fs::remove_all(root); }

    // Offers a release whose linux download is archive (file name as given).
    void offer(const std::string& version, const std::string& fileName, const std::string& archive,
               std::optional<std::string> sha = std::nullopt) {
        std::lock_guard lk(mu);
        files["a-" + version] = archive;
        json::object dl;
        dl["platform"] = "linux-x64";
        dl["filename"] = fileName;
        dl["url"] = "/files/a-" + version;
        dl["sha256"] = sha ? *sha : sha256Hex(archive);
        json::object rel;
        rel["version"] = version;
        rel["releasedAt"] = "2026-12-01";
        rel["desktopDownloads"] = json::array{dl};
        json::object o;
        o["latest"] = rel;
        latestJSON = *encodeJSON(o);
    }

    // exeName picks the file name of the running executable. The update only proceeds when it is
    // the expected binary name, as the selvane-dev case shows.
    std::unique_ptr<DesktopUpdateManager> manager(const std::string& exeName = "selvane") {
        DesktopUpdateManager::Options o;
        o.dataDir = (root / "data").string();
        o.currentVersion = "1.10.1";
        o.executablePath = (root / "app" / exeName).string();
        o.workingDir = root.string();
        o.args = std::vector<std::string>{"-port", "1"};
        o.centerBaseURL = service->url();
        return std::make_unique<DesktopUpdateManager>(o);
    }

    fs::path updates() const { return root / "data" / "desktop-update"; }
};

// Polls every 10 ms with no limit until the state leaves "downloading", so a download task that
// never ends hangs the test.
DesktopUpdateState settle(DesktopUpdateManager& m) {
    for (;;) {
        auto s = m.state(Context::background());
        if (s.status != "downloading") return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(DesktopUpdate, NewerReleaseDownloadsOnceAndBecomesReady) {
    UpdateRig rig;
    rig.offer("1.11.0", "selvane-linux-x64.tar.gz", makeTarGz(rig.root, {{"pkg/readme.txt", "r"}, {"pkg/selvane", "#!/bin/sh\necho new\n"}}));
    auto m = rig.manager();
    EXPECT_EQ(m->state(Context::background()).status, "available");

    auto first = m->startDownload(Context::background());
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.state.status, "downloading");
    // A second start while the first is running also answers 200. The single file request seen
    // later proves no second download began.
    auto second = m->startDownload(Context::background());
    EXPECT_EQ(second.status, 200);

    auto s = settle(*m);
    EXPECT_EQ(s.status, "downloaded") << s.error;
    EXPECT_EQ(s.readyVersion, "1.11.0");
    EXPECT_EQ(rig.fileRequests, 1);
    // The archive is unpacked under staging/v<version> with its inner folders kept. The downloaded
    // archive stays under downloads/v<version>, and ready.json points at the binary found inside.
    auto binary = rig.updates() / "staging" / "v1.11.0" / "pkg" / "selvane";
    EXPECT_EQ(readText(binary), "#!/bin/sh\necho new\n");
    auto ready = parseJSON(readText(rig.updates() / "ready.json"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(std::string(ready->as_object().at("binaryPath").as_string()), binary.string());
    EXPECT_TRUE(fs::exists(rig.updates() / "downloads" / "v1.11.0" / "selvane-linux-x64.tar.gz"));
}

TEST(DesktopUpdate, FailedDownloadsStageNothingAndWriteNothingOutside) {
    struct Case {
        std::string name;
        std::string version;
        std::string fileName;
        std::vector<std::pair<std::string, std::string>> entries;
        bool wrongDigest;
        std::string errorPrefix;
    } cases[] = {
        {"digest", "1.11.0", "a.tar.gz", {{"selvane", "x"}}, true, "更新包校验失败，期望 "},
        {"version", "../x", "a.tar.gz", {{"selvane", "x"}}, false, "更新版本号格式不正确"},
        {"file name", "1.11.0", "../a.tar.gz", {{"selvane", "x"}}, false, "更新包文件名格式不正确"},
        {"entry", "1.11.0", "a.tar.gz", {{"../../../evil", "x"}, {"selvane", "x"}}, false,
         "解压更新包失败: archive entry outside the extraction root"},
        {"no binary", "1.11.0", "a.tar.gz", {{"other", "x"}}, false, "更新包里没有找到 selvane 可执行文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRig rig;
        // Snapshot taken before the archive is built. makeTarGz removes its temporary file, so
        // only writes by the manager could make the later snapshot differ.
        auto before = filesOutsideUpdates(rig.root);
        std::string archive = makeTarGz(rig.root, c.entries);
        rig.offer(c.version, c.fileName, archive, c.wrongDigest ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt);
        auto m = rig.manager();
        ASSERT_EQ(m->startDownload(Context::background()).status, 200);
        auto s = settle(*m);
        EXPECT_EQ(s.status, "failed");
        EXPECT_TRUE(startsWith(s.error, c.errorPrefix)) << s.error;
        if (c.wrongDigest) {
            EXPECT_EQ(s.error, "更新包校验失败，期望 " + std::string(64, 'a') + "，实际 " + sha256Hex(archive));
            // The digest is checked before anything is unpacked, so no staging folder may exist.
            EXPECT_FALSE(fs::exists(rig.updates() / "staging"));
        }
        EXPECT_FALSE(fs::exists(rig.updates() / "ready.json"));
        EXPECT_EQ(filesOutsideUpdates(rig.root), before);
    }
}

TEST(DesktopUpdate, OnlyTheNamedExecutableAndAVerifiedDownloadAreUpdatable) {
    UpdateRig rig;
    rig.offer("1.11.0", "a.tar.gz", makeTarGz(rig.root, {{"selvane", "x"}}));
    auto other = rig.manager("selvane-dev");
    EXPECT_EQ(other->state(Context::background()).status, "unsupported");
    auto refused = other->startDownload(Context::background());
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.message, "当前运行模式不支持自动下载");

    // Reoffering the same version with an empty digest leaves the manager nothing usable: state is
    // idle and a start answers 409.
    rig.offer("1.11.0", "a.tar.gz", "bytes", std::string());  // no digest
    auto m = rig.manager();
    EXPECT_EQ(m->state(Context::background()).status, "idle");
    auto none = m->startDownload(Context::background());
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(none.message, "当前平台没有可用的新版本下载包");
}

TEST(DesktopUpdate, AnAppliedUpdateIsClearedAtTheFirstStateCall) {
    UpdateRig rig;
    // Simulates a restart after an update was applied: ready.json names the version equal to
    // currentVersion, so the first state call removes both it and the staging folder.
    auto staged = rig.updates() / "staging" / "v1.10.1";
    writeText(staged / "selvane", "new", fs::perms::owner_all);
    json::object ready;
    ready["version"] = "1.10.1";
    ready["executablePath"] = (rig.root / "app" / "selvane").string();
    ready["binaryPath"] = (staged / "selvane").string();
    writeText(rig.updates() / "ready.json", *encodeJSON(ready));
    rig.offer("1.10.1", "a.tar.gz", "x");
    auto m = rig.manager();
    EXPECT_EQ(m->state(Context::background()).status, "idle");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(rig.updates() / "ready.json"));
}

TEST(DesktopUpdate, ANewerReleaseReplacesTheOlderStagingAndAnOutdatedOneIsNotApplied) {
    UpdateRig rig;
    rig.offer("1.11.0", "a.tar.gz", makeTarGz(rig.root, {{"selvane", "one"}}));
    auto m = rig.manager();
    m->startDownload(Context::background());
    ASSERT_EQ(settle(*m).status, "downloaded");

    rig.offer("1.12.0", "a.tar.gz", makeTarGz(rig.root, {{"selvane", "two"}}));
    // Applying is refused while a newer release is offered, and the stale staging folder is
    // deleted in the same call.
    auto outdated = m->applyDownloadedUpdate(Context::background());
    EXPECT_EQ(outdated.status, 409);
    EXPECT_EQ(outdated.message, "下载的新版本已经过期，请重新下载");
    EXPECT_FALSE(fs::exists(rig.updates() / "staging" / "v1.11.0"));

    rig.offer("1.11.0", "a.tar.gz", makeTarGz(rig.root, {{"selvane", "one"}}));
    m->startDownload(Context::background());
    ASSERT_EQ(settle(*m).status, "downloaded");
    rig.offer("1.12.0", "a.tar.gz", makeTarGz(rig.root, {{"selvane", "two"}}));
    // Downloading the newer release while an older one is ready replaces it: only v1.12.0 stays
    // staged.
    m->startDownload(Context::background());
    auto s = settle(*m);
    EXPECT_EQ(s.status, "downloaded");
    EXPECT_EQ(s.readyVersion, "1.12.0");
    EXPECT_FALSE(fs::exists(rig.updates() / "staging" / "v1.11.0"));
    EXPECT_TRUE(fs::exists(rig.updates() / "staging" / "v1.12.0" / "selvane"));

    // Options set no restart callback, so even a current ready update cannot be applied.
    auto noRestart = m->applyDownloadedUpdate(Context::background());
    EXPECT_EQ(noRestart.status, 409);
    EXPECT_EQ(noRestart.message, "当前进程没有配置自动重启回调");
}

TEST(DesktopUpdate, ApplyScriptSwapsTheExecutableKeepsABackupAndRestartsWithTheArguments) {
    UpdateRig rig;
    // The apostrophe in the folder name forces the script's single-quoting to handle an embedded
    // quote.
    fs::path dir = rig.root / "it's mine";
    fs::path marker = rig.root / "started.txt";
    fs::path current = dir / "selvane";
    fs::path next = dir / "staging" / "selvane";
    writeText(current, "#!/bin/sh\necho old\n", fs::perms::owner_all);
    // The replacement writes its arguments, each followed by '|', to the marker file. This lets
    // the test see whether arguments with spaces and quotes survived the restart.
    writeText(next, "#!/bin/sh\nprintf '%s|' \"$@\" > " + shellSingleQuote(marker.string()) + "\n", fs::perms::owner_all);

    // A process that has already ended stands for the stopped server.
    pid_t gone = ::fork();
    // The child exits at once and waitpid reaps it, so the helper is given the pid of a process
    // that has already ended and need not wait.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);

    std::string script = buildDesktopApplyHelper(gone, current.string(), next.string(), dir.string(),
                                                 {"-from-autostart", "a b", "it's"});
    fs::path scriptPath = desktopUpdateHelperPath(next.string());
    // The helper script lives next to the staged binary as apply-update.sh.
    EXPECT_EQ(scriptPath, dir / "staging" / "apply-update.sh");
    writeText(scriptPath, script, fs::perms::owner_all);
    ASSERT_EQ(std::system(("/bin/sh " + shellSingleQuote(scriptPath.string())).c_str()), 0);

    // After the script runs, the current path holds the new binary, the old one is kept at .bak,
    // and the marker records the three arguments unchanged.
    EXPECT_EQ(readText(current), readText(next));
    EXPECT_EQ(readText(fs::path(current.string() + ".bak")), "#!/bin/sh\necho old\n");
    EXPECT_EQ(readText(marker), "-from-autostart|a b|it's|");
}

TEST(DesktopUpdate, PlainPathNames) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {{"1.11.0", true}, {"selvane-linux-x64.tar.gz", true}, {"..", false}, {".", false},
                 {"../x", false},  {"a/b", false},                     {"a\\b", false}, {"", false},
                 {" a", false},    {std::string("a\0b", 3), false}};
    for (const auto& c : cases) EXPECT_EQ(isPlainPathName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace selvane::accounts
