// Library scanner costs: a content fingerprint of a 1 MiB and of a 4 GiB
// (sparse) file, which should cost the same since only five 64 KiB blocks
// are read; a rescan of a library of 10,000 unchanged files, which reads no
// content and runs no FFmpeg; and a first scan of 300 one-second clips set
// against the scan's own FFprobe and FFmpeg commands run by a shell loop
// with the same parallelism (three turns each), and against one video at a
// time with the former commands (three FFprobe and ten FFmpeg runs per
// video; timed on a part of the clips, since it takes minutes). The FFprobe
// and FFmpeg starts per video are counted through stand-ins on a smaller
// scan.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/assets.hpp"
#include "core/cpu_cores.hpp"
#include "scan/library_scan.hpp"
#include "scan/thumbnails.hpp"
#include "scan/video_identity.hpp"
#include "media/video_probe.hpp"
#include "persons/persons_hooks.hpp"
#include "store/scanner_store.hpp"
#include "store/schema.hpp"

using namespace selvane;
using namespace selvane::bench;

namespace {

// Number of unchanged files seeded for the rescan.
constexpr int kFiles = 10000;
// Fingerprint runs per file size.
constexpr int kRuns = 50;
// Clips in the main first-scan set.
constexpr int kClips = 300;
// Clips for the one-video-at-a-time runs, whose result is scaled up to kClips.
constexpr int kSerialClips = 24;
// Clips in the scan whose tool starts are counted.
constexpr int kCountClips = 12;
// Scan and shell-loop turns, each run this many times.
constexpr int kPairs = 3;

[[noreturn]] void die(const Error& e) { fatal("scanner_bench", e); }

// ftruncate leaves the file as one hole and a single byte is written a third of the way in; for 4
// GiB that is offset 1,431,655,765. A failed open short-circuits the rest of the check, so errno
// is the open's.
void sparseFile(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0 || ::pwrite(fd, "x", 1, size / 3) != 1) die(sysError(path, errno));
    ::close(fd);
}

void fingerprints(const WorkDir& work) {
    for (auto [name, size] : std::vector<std::pair<std::string, off_t>>{{"1 MiB", off_t{1} << 20},
                                                                      {"4 GiB", off_t{4} << 30}}) {
        // The file name carries the size in bytes, such as f-1048576.mp4.
        std::string path = (work.path / ("f-" + std::to_string(size) + ".mp4")).string();
        sparseFile(path, size);
        std::vector<double> t;
        for (int i = 0; i < kRuns; ++i) {
            auto t0 = Clock::now();
            auto fp = scan::fingerprintVideo(path);
            // The run is timed before the result is checked, so a failure stops the benchmark
            // after that run.
            t.push_back(msSince(t0));
            if (!fp) die(fp.error());
        }
        fmt::print("fingerprint of a {} file: median {:.3f} ms, p99 {:.3f} ms\n", name, median(t),
                   percentile(t, 0.99));
    }
}

void addLibrary(store::Db& db, const std::string& root) {
    auto c = db.conn();
    if (!c) die(c.error());
    // Timestamps are fixed; only the root path is bound.
    auto s = store::sqlGuard("add library", [&] {
        SQLite::Statement st(c->sql(),
                             "INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, 1,"
                             " '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
        st.bind(1, root);
        st.exec();
    });
    if (!s) die(s.error());
}

void unchangedRescan(const WorkDir& work) {
    std::string root = (work.path / "lib").string();
    std::filesystem::create_directories(root);
    auto db = store::openDatabase((work.path / "library.db").string());
    if (!db) die(db.error());
    addLibrary(**db, root);
    {
        auto c = (*db)->conn();
        if (!c) die(c.error());
        for (int i = 0; i < kFiles; ++i) {
            // Files are spread over 40 folders, d00 to d39, 250 in each.
            std::string path = fmt::format("{}/d{:02}/v{:05}.mp4", root, i % 40, i);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            (void)::write(fd, path.data(), path.size());
            ::close(fd);
            struct stat st {};
            ::stat(path.c_str(), &st);
            store::VideoUpsert v;
            // Zero-padded to 64 digits, such as 000…012 for i = 12.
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
    // Returns the tool name as given, without searching PATH.
    services.lookPath = [](std::string_view name) -> Result<std::string> { return std::string(name); };
    services.libraryHasFaceResults = persons::libraryHasFaceClassificationState;
    tasks.setRunner(store::kTaskKindScan, scan::makeLibraryScanRunner(services));
    std::vector<double> runs;
    // Three rescans of the same files; the median of the three is reported.
    for (int i = 0; i < 3; ++i) {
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
        // The message of the newest job, which is the last of the three rescans.
        message = c->sql().execAndGet("SELECT message FROM scan_jobs ORDER BY id DESC LIMIT 1").getString();
    });
    if (!s) die(s.error());
    double m = median(runs);
    fmt::print("rescan of {} unchanged files: median {:.0f} ms (target under 5000 ms), {:.3f} ms per file ({})\n",
               kFiles, m, m / kFiles, message);
    (*db)->close();
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    // Each single quote closes the quoted run, adds an escaped quote and reopens, so it's becomes
    // 'it'\''s'.
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

void run(const std::string& cmd) {
    // Any nonzero exit status, including a command that could not start, ends the benchmark.
    if (std::system(cmd.c_str()) != 0) die(Error(fmt::format("command failed: {}", cmd)));
}

// One short clip, copied count times with a distinct trailing "free" box
// each, so every copy has its own content and is still a valid MP4.
std::vector<std::string> makeClips(const std::string& root, const std::string& base, int count) {
    std::ifstream in(base, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        // Clips are spread over ten folders, d00 to d09.
        std::string path = fmt::format("{}/d{:02}/clip-{:03}.mp4", root, i % 10, i);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string tag = fmt::format("{:08}", i);
        // A box of size 16 in big-endian form: 4 size bytes, the 4-byte type and the 8-digit tag.
        std::string box = std::string("\0\0\0\x10", 4) + "free" + tag;
        std::ofstream(path, std::ios::binary) << data << box;
        paths.push_back(path);
    }
    return paths;
}

struct FirstScan {
    double ms = 0;
    std::string message;
    int64_t thumbnails = 0;
    int64_t failed = 0;
};

FirstScan scanOnce(const WorkDir& work, const std::string& name, const std::string& root, int parallel,
                   const std::string& ffmpeg = "ffmpeg", const std::string& ffprobe = "ffprobe") {
    auto db = store::openDatabase((work.path / (name + ".db")).string());
    if (!db) die(db.error());
    addLibrary(**db, root);
    scan::TaskRuntime tasks(**db);
    scan::ScanServices services;
    services.thumbsDir = (work.path / (name + "-thumbs")).string();
    services.parallelVideos = parallel;
    // Every tool other than "ffmpeg" resolves to the ffprobe argument.
    services.lookPath = [&](std::string_view tool) -> Result<std::string> {
        return tool == "ffmpeg" ? ffmpeg : ffprobe;
    };
    services.libraryHasFaceResults = persons::libraryHasFaceClassificationState;
    // Returns success without starting anything, so no persons work follows the scan and adds to
    // its time.
    services.startAutoPersonsRebuild = [](const std::string&) -> Status { return ok(); };
    tasks.setRunner(store::kTaskKindScan, scan::makeLibraryScanRunner(services));
    auto t0 = Clock::now();
    auto job = tasks.startScan(root);
    if (!job) die(job.error());
    tasks.waitForRunners();
    FirstScan out;
    out.ms = msSince(t0);
    auto c = (*db)->conn();
    if (!c) die(c.error());
    // The job is read by its own id, so counts come from this scan only.
    auto s = store::sqlGuard("read job", [&] {
        SQLite::Statement st(c->sql(), "SELECT message, thumbnail_images, failed_videos FROM scan_jobs WHERE id = ?");
        st.bind(1, job->id);
        if (st.executeStep()) {
            out.message = st.getColumn(0).getString();
            out.thumbnails = st.getColumn(1).getInt64();
            out.failed = st.getColumn(2).getInt64();
        }
    });
    if (!s) die(s.error());
    return out;
}

// One clip's command lines for a shell script: FFprobe's and FFmpeg's
// arguments (each list one command), given the clip and its output folder.
using ClipCommands = std::function<std::vector<std::vector<std::string>>(const std::string& clip,
                                                                          const std::filesystem::path& out)>;

// The commands of every clip, one script per clip, run by xargs with the
// given parallelism.
double shellLoop(const WorkDir& work, const std::string& name, const std::vector<std::string>& clips,
                 const ClipCommands& commands, int parallel) {
    // Writing the scripts happens before t0, so only the xargs run is timed.
    std::filesystem::path dir = work.path / name;
    std::filesystem::create_directories(dir);
    std::ofstream list(dir / "scripts.txt");
    for (size_t i = 0; i < clips.size(); ++i) {
        std::filesystem::path out = dir / fmt::format("out-{:03}", i);
        std::filesystem::create_directories(out);
        std::filesystem::path script = dir / fmt::format("clip-{:03}.sh", i);
        std::ofstream sh(script);
        for (const auto& cmd : commands(clips[i], out)) {
            // Each argument is quoted on its own and each command's input and output go to
            // /dev/null, so output costs are not part of the timing.
            for (size_t a = 0; a < cmd.size(); ++a) sh << (a ? " " : "") << shellQuote(cmd[a]);
            sh << " </dev/null >/dev/null 2>&1\n";
        }
        list << script.string() << '\n';
    }
    list.close();
    auto t0 = Clock::now();
    // xargs hands bash one script path at a time and keeps up to `parallel` scripts running.
    run(fmt::format("xargs -P {} -n 1 bash < {}", parallel, shellQuote((dir / "scripts.txt").string())));
    return msSince(t0);
}

std::vector<std::string> withProgram(const std::string& program, std::vector<std::string> args) {
    // The program name becomes the first element, ahead of the arguments.
    args.insert(args.begin(), program);
    return args;
}

// Stand-ins for FFmpeg and FFprobe that note each start in one file.
struct CountingTools {
    std::string ffmpeg, ffprobe, log;
};

CountingTools countingTools(const WorkDir& work) {
    CountingTools t;
    std::filesystem::path bin = work.path / "counting-bin";
    std::filesystem::create_directories(bin);
    t.log = (work.path / "starts.log").string();
    for (auto [tool, path] : {std::pair<std::string, std::string*>{"ffmpeg", &t.ffmpeg}, {"ffprobe", &t.ffprobe}}) {
        *path = (bin / tool).string();
        // The wrapper appends its tool name to the shared log and then execs the tool of that name
        // with all arguments unchanged.
        std::ofstream(*path) << "#!/bin/sh\necho " << tool << " >> " << shellQuote(t.log) << "\nexec " << tool
                             << " \"$@\"\n";
        // Setting owner read, write and execute makes the script runnable.
        std::filesystem::permissions(*path, std::filesystem::perms::owner_all);
    }
    return t;
}

size_t countLines(const std::string& path, const std::string& line) {
    std::ifstream in(path);
    size_t n = 0;
    // Only lines equal to `line` in full count.
    for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
    return n;
}

void firstScan(const WorkDir& work) {
    std::string base = (work.path / "base.mp4").string();
    // One second at 10 frames per second gives a 320x240 clip of ten frames.
    run(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=1:size=320x240:rate=10 -pix_fmt yuv420p "
                    "{} </dev/null",
                    shellQuote(base)));
    auto duration = media::probeDuration(Context::background(), "ffprobe", base);
    if (!duration) die(duration.error());
    std::string root = (work.path / "clips").string();
    // The three clip sets live in separate roots, so each scan sees only its own clips.
    auto clips = makeClips(root, base, kClips);
    std::string serialRoot = (work.path / "clips-serial").string();
    auto serialClips = makeClips(serialRoot, base, kSerialClips);
    std::string countRoot = (work.path / "clips-count").string();
    makeClips(countRoot, base, kCountClips);
    int cores = usableCpuCores();
    // Capped at 8: on 12 cores, 8 videos run at once; on 1 core, one.
    int parallel = std::clamp(cores, 1, 8);
    // Timestamps are computed once from the base clip's duration; every copy shares it.
    auto times = scan::thumbnailTimestamps(scan::kThumbnailCount, *duration);
    auto outputs = [&](const std::filesystem::path& out) {
        std::vector<std::string> paths;
        for (int slot = 1; slot <= scan::kThumbnailCount; ++slot) {
            paths.push_back((out / fmt::format("thumb-{:02}.jpg", slot)).string());
        }
        return paths;
    };

    auto tools = countingTools(work);
    // The counted scan runs the wrapper tools against the small clip set.
    auto counted = scanOnce(work, "counted", countRoot, 0, tools.ffmpeg, tools.ffprobe);
    size_t probes = countLines(tools.log, "ffprobe");
    size_t encodes = countLines(tools.log, "ffmpeg");
    fmt::print("FFprobe and FFmpeg starts per video ({} clips, {} failed): {:.2f} + {:.2f} = {:.2f} (target at most "
               "3)\n",
               kCountClips, counted.failed, double(probes) / kCountClips, double(encodes) / kCountClips,
               double(probes + encodes) / kCountClips);

    // The scan's own commands: one FFprobe, one FFmpeg for all frames with the
    // threads the scan gives each run when this many videos run at once.
    int threads = parallel > 1 ? std::max(1, cores / parallel) : 0;
    ClipCommands current = [&](const std::string& clip, const std::filesystem::path& out) {
        return std::vector<std::vector<std::string>>{
            withProgram("ffprobe", media::probeFormatArgs(clip)),
            withProgram("ffmpeg", scan::thumbnailFramesArgs(times, clip, outputs(out), 0, threads))};
    };
    // The scan and the loop take turns, three times each, so that a change
    // in the machine's load falls on both; the ratio is the median of the
    // three pairs'.
    std::vector<double> ratios, scans;
    for (int i = 0; i < kPairs; ++i) {
        // Each scan writes to its own database and thumbnail folder, so no turn starts from an
        // earlier turn's results.
        auto scan = scanOnce(work, fmt::format("parallel-{}", i), root, 0);
        double shell = shellLoop(work, fmt::format("shell-{}", i), clips, current, parallel);
        fmt::print(
            "first scan of {} one-second clips on {} cores, {} at once: {:.0f} ms, {} thumbnails, {} failed "
            "({}); the same FFprobe and FFmpeg commands by a shell loop: {:.0f} ms; scan / loop = {:.2f}\n",
            kClips, cores, parallel, scan.ms, scan.thumbnails, scan.failed, scan.message, shell, scan.ms / shell);
        ratios.push_back(scan.ms / shell);
        scans.push_back(scan.ms);
    }
    double atOnceMs = median(scans);
    fmt::print("first scan / shell loop, median of {} pairs: {:.2f} (target at most 1.00)\n", kPairs, median(ratios));

    // The former commands: three FFprobe runs and one FFmpeg run per frame.
    ClipCommands former = [&](const std::string& clip, const std::filesystem::path& out) {
        // Three identical FFprobe commands, followed below by one FFmpeg command per timestamp,
        // each writing its own slot's file.
        std::vector<std::vector<std::string>> cmds(3, withProgram("ffprobe", media::probeFormatArgs(clip)));
        auto paths = outputs(out);
        for (size_t slot = 0; slot < times.size(); ++slot) {
            cmds.push_back(withProgram("ffmpeg", scan::thumbnailFrameArgs(times[slot], clip, paths[slot])));
        }
        return cmds;
    };
    // Run with a parallelism of 1, one clip's script after another.
    double formerSerial = shellLoop(work, "former", serialClips, former, 1);
    // For example, 12,000 ms over 24 clips is 500 ms per video, which scales to 150,000 ms for 300
    // clips.
    double formerPerVideo = formerSerial / kSerialClips;
    fmt::print(
        "one video at a time with the former commands (3 FFprobe + 10 FFmpeg runs): {:.0f} ms for {} clips, "
        "{:.0f} ms per video, so about {:.0f} ms for {}; the scan, {} at once, is {:.1f}x faster (target at "
        "least 8x; the scan's time is the median of its {} runs)\n",
        formerSerial, kSerialClips, formerPerVideo, formerPerVideo * kClips, kClips, parallel,
        formerPerVideo * kClips / atOnceMs, kPairs);

    // The scan with one video at a time, on the same clip set as the former commands.
    auto serial = scanOnce(work, "serial", serialRoot, 1);
    double perVideo = serial.ms / kSerialClips;
    fmt::print(
        "one video at a time with the scan: {:.0f} ms for {} clips, {:.0f} ms per video; {} at once is "
        "{:.1f}x faster\n",
        serial.ms, kSerialClips, perVideo, parallel, perVideo * kClips / atOnceMs);
}

}  // namespace

// With arguments, only the named parts run: fingerprint, rescan, first-scan.
int main(int argc, char** argv) {
    // Every command-line argument is a part name; with none, all parts run.
    std::vector<std::string> only(argv + 1, argv + argc);
    auto wanted = [&](const std::string& part) { return only.empty() || std::ranges::count(only, part) > 0; };
    WorkDir work("selvane-scanner-bench");
    if (wanted("fingerprint")) fingerprints(work);
    if (wanted("rescan")) unchangedRescan(work);
    if (wanted("first-scan")) firstScan(work);
    return 0;
}
