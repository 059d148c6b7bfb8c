// Managed FFmpeg install from a loopback server against a plain `curl -o`,
// with peak RSS, and the runtime tree copy against `cp -a`.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "../tests/runtimeenv/loopback_server.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/bundled_runtime.hpp"

namespace fs = std::filesystem;
using namespace selvane;
using namespace selvane::runtimeenv;
using selvane::bench::Clock;

namespace {

// Returns the peak resident set size of this process alone; on Linux ru_maxrss is a high-water
// mark in KiB, so it never goes down, and processes started through std::system are not counted in
// it.
long maxRSSKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double secondsSince(Clock::time_point t0) { return selvane::bench::msSince(t0) / 1000.0; }

// A tar.xz of about `bytes` holding two incompressible tools, written in
// chunks so the benchmark's own memory stays small.
std::string makeBigArchive(const std::string& path, size_t bytes) {
    // A fixed seed gives the same archive bytes, and so the same digest, on every run.
    std::mt19937_64 rng(42);
    // One 1 MiB buffer is reused for each write and for the digest reads, which is what keeps the
    // benchmark's own memory flat whatever `bytes` is.
    std::vector<char> chunk(1 << 20);
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
    // Level 0 is the fastest xz setting; the random payload barely compresses at any level, so the
    // archive stays close to `bytes`.
    archive_write_set_filter_option(a, "xz", "compression-level", "0");
    archive_write_open_filename(a, path.c_str());
    for (std::string name : {"ffmpeg", "ffprobe"}) {
        // With the 40 MiB used below, ffmpeg gets 30 MiB and ffprobe 10 MiB.
        size_t size = name == "ffmpeg" ? bytes * 3 / 4 : bytes / 4;
        struct archive_entry* e = archive_entry_new();
        // Both tools sit under one top-level folder inside the archive.
        archive_entry_set_pathname(e, ("ffmpeg-7.0.2-amd64-static/" + name).c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_write_header(a, e);
        // The chunk is refilled from the generator before every write, so no block repeats and xz
        // finds nothing to shorten.
        for (size_t left = size; left > 0;) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                uint64_t v = rng();
                std::memcpy(chunk.data() + i, &v, 8);
            }
            size_t n = std::min(left, chunk.size());
            archive_write_data(a, chunk.data(), n);
            left -= n;
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    // Digest of the file as served.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    // The last read stops short at end of file; its partial count from gcount is still hashed
    // before the loop ends.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        EVP_DigestUpdate(md, chunk.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
    // SHA-256 gives 32 bytes, so the result is 64 lowercase hex characters; `b` holds two digits
    // and the terminator.
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", out[i]);
        hex += b;
    }
    return hex;
}

void benchInstall(const std::string& work) {
    std::string archive = work + "/ffmpeg.tar.xz";
    // 40u << 20 is 41,943,040 bytes.
    std::string sha = makeBigArchive(archive, 40u << 20);
    auto size = fs::file_size(archive);
    selvane::testing::LoopbackServer server;
    server.set("/ffmpeg.tar.xz", {200, "", archive});
    // The package lists the loopback URL, the digest computed above, the archive kind, both tool
    // names and the exact file size.
    runtimeenv::ffmpegPackageSpec pkg{"linux-x64", "7.0.2",
                                      {{server.url("/ffmpeg.tar.xz"), sha, "tar.xz", {"ffmpeg", "ffprobe"},
                                        static_cast<int64_t>(size)}},
                                      "ffmpeg", "ffprobe"};
    std::printf("archive: %.1f MB\n", static_cast<double>(size) / (1 << 20));
    long rssBefore = maxRSSKiB();
    // Each run installs into its own data folder, so every install starts from an empty target.
    for (int i = 0; i < 3; ++i) {
        std::string root = work + "/data" + std::to_string(i) + "/ffmpeg-tools/linux-x64";
        auto t0 = Clock::now();
        auto st = runtimeenv::installManagedFFmpegPackage(Context::background(), root, pkg);
        double install = secondsSince(t0);
        if (!st) {
            std::printf("install failed: %s\n", st.error().message().c_str());
            return;
        }
        t0 = Clock::now();
        // curl rewrites the same output file each run; it is a separate process, so it adds
        // nothing to the RSS figures.
        std::string cmd = "curl -s -o " + work + "/curl.out " + server.url("/ffmpeg.tar.xz");
        int rc = std::system(cmd.c_str());
        double curl = secondsSince(t0);
        std::printf("run %d: managed install (download + sha256 + extract) %.3f s, curl -o %.3f s%s\n", i + 1,
                    install, curl, rc == 0 ? "" : " (curl failed)");
    }
    // The growth is how far the peak rose during the three installs, measured against the peak
    // reached while building the archive.
    std::printf("peak RSS: %ld KiB before installs, %ld KiB after (growth %ld KiB for a %.1f MB archive)\n", rssBefore,
                maxRSSKiB(), maxRSSKiB() - rssBefore, static_cast<double>(size) / (1 << 20));
}

void benchCopy(const std::string& work) {
    std::string src = work + "/python-runtimes/shared-runtime";
    std::string payload(2048, 'p');
    int files = 0;
    // 100 folders of 50 files make exactly 5,000 files of 2 KiB each, about 10 MB in all.
    for (int d = 0; d < 100 && files < 5000; ++d) {
        std::string dir = src + "/venv/lib/python3.11/site-packages/pkg" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < 50; ++f, ++files) std::ofstream(dir + "/m" + std::to_string(f) + ".py") << payload;
    }
    fs::create_directories(src + "/venv/bin");
    std::ofstream(src + "/venv/bin/python") << "#!/bin/sh\n";
    // A relative link from lib64 to lib, as found in virtual environments, so both copies must
    // handle a symlink to a folder.
    fs::create_directory_symlink("lib", src + "/venv/lib64");
    std::printf("runtime tree: %d files\n", files);
    for (int i = 0; i < 2; ++i) {
        // Each run copies into a destination that does not exist yet, for both the sync and cp -a.
        std::string dst = work + "/copy" + std::to_string(i);
        auto t0 = Clock::now();
        auto st = runtimeenv::syncBundledDirectory(src, dst);
        double ours = secondsSince(t0);
        std::string cpDst = work + "/cp" + std::to_string(i);
        t0 = Clock::now();
        int rc = std::system(("cp -a " + src + " " + cpDst).c_str());
        double cp = secondsSince(t0);
        std::printf("run %d: runtime copy (each file synced) %.3f s%s, cp -a %.3f s%s\n", i + 1, ours,
                    st ? "" : " (failed)", cp, rc == 0 ? "" : " (failed)");
    }
}

}  // namespace

int main() {
    selvane::bench::WorkDir work("selvane-rtenv-bench");
    benchInstall(work.path.string());
    benchCopy(work.path.string());
    return 0;
}
