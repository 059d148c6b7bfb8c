// Library scanner costs: a content fingerprint of a 1 MiB and of a 4 GiB
// (sparse) file, which should cost the same since only five 64 KiB blocks
// are read; and a rescan of a library of 2,000 unchanged files, which reads
// no content and runs no FFmpeg, per file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/assets.hpp"
#include "scan/library_scan.hpp"
#include "scan/video_identity.hpp"
#include "store/scanner_store.hpp"
#include "store/schema.hpp"

using namespace selvane;
using namespace selvane::bench;

namespace {

constexpr int kFiles = 2000;
constexpr int kRuns = 50;

[[noreturn]] void die(const Error& e) { fatal("scanner_bench", e); }

void sparseFile(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0 || ::pwrite(fd, "x", 1, size / 3) != 1) die(sysError(path, errno));
    ::close(fd);
}

void fingerprints(const WorkDir& work) {
    for (auto [name, size] : std::vector<std::pair<std::string, off_t>>{{"1 MiB", off_t{1} << 20},
                                                                      {"4 GiB", off_t{4} << 30}}) {
        std::string path = (work.path / ("f-" + std::to_string(size) + ".mp4")).string();
        sparseFile(path, size);
        std::vector<double> t;
        for (int i = 0; i < kRuns; ++i) {
            auto t0 = Clock::now();
            auto fp = scan::fingerprintVideo(path);
            t.push_back(msSince(t0));
            if (!fp) die(fp.error());
        }
        fmt::print("fingerprint of a {} file: median {:.3f} ms, p99 {:.3f} ms\n", name, median(t),
                   percentile(t, 0.99));
    }
}

void unchangedRescan(const WorkDir& work) {
    std::string root = (work.path / "lib").string();
    std::filesystem::create_directories(root);
    auto db = store::openDatabase((work.path / "library.db").string());
    if (!db) die(db.error());
    {
        auto c = (*db)->conn();
        if (!c) die(c.error());
        auto s = store::sqlGuard("add library", [&] {
            c->sql().exec("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('" + root +
                          "', 1, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
        });
        if (!s) die(s.error());
        for (int i = 0; i < kFiles; ++i) {
            std::string path = fmt::format("{}/d{:02}/v{:05}.mp4", root, i % 40, i);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            (void)::write(fd, path.data(), path.size());
            ::close(fd);
            struct stat st {};
            ::stat(path.c_str(), &st);
            store::VideoUpsert v;
            v.stableID = fmt::format("{:064}", i);
            v.uniqueCode = fmt::format("VID-{:012}", i);
            v.fileName = path.substr(path.find_last_of('/') + 1);
            v.currentPath = path;
            v.libraryPath = root;
            v.fileSize = st.st_size;
            v.modTime = Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
            v.lastSeenAt = Time::now();
            v.thumbnailDir = v.stableID;
            if (auto s = store::upsertVideoAndThumbnails(*c, {}, v); !s) die(s.error());
        }
    }
    scan::TaskRuntime tasks(**db);
    scan::ScanServices services;
    services.lookPath = [](std::string_view name) -> Result<std::string> { return std::string(name); };
    tasks.setRunner(store::kTaskKindScan, scan::makeLibraryScanRunner(services));
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        auto job = tasks.startScan(root);
        if (!job) die(job.error());
        tasks.waitForRunners();
        runs.push_back(msSince(t0));
    }
    auto c = (*db)->conn();
    if (!c) die(c.error());
    std::string message;
    auto s = store::sqlGuard("read job", [&] {
        message = c->sql().execAndGet("SELECT message FROM scan_jobs ORDER BY id DESC LIMIT 1").getString();
    });
    if (!s) die(s.error());
    double m = median(runs);
    fmt::print("rescan of {} unchanged files: median {:.0f} ms, {:.3f} ms per file ({})\n", kFiles, m, m / kFiles,
               message);
    (*db)->close();
}

}  // namespace

int main() {
    WorkDir work("selvane-scanner-bench");
    fingerprints(work);
    unchangedRescan(work);
    return 0;
}
