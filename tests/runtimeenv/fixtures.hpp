// Shared helpers of the runtime environment tests: temporary folders,
// archives built with libarchive, digests and environment overrides.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/environ.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "support/test_util.hpp"

namespace selvane::testing {
using namespace selvane::runtimeenv;

namespace fs = std::filesystem;

// Binary read of the whole file; a file that cannot be opened yields an empty string rather than
// an error.
inline std::string readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parent folders are made first so a test can write a deep path in one call; the temporary stream
// truncates the file and flushes when the statement ends.
inline void writeAll(const std::string& p, const std::string& data) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// One-shot SHA-256 through OpenSSL's EVP_Digest; each of the 32 bytes becomes two lower-case hex
// digits, 64 characters in all.
inline std::string sha256Hex(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        out += b;
    }
    return out;
}

// One archive member. For Dir and Symlink entries the content and mode are not used, and
// linkTarget matters only for Symlink.
struct ArchiveEntry {
    enum Type { File, Dir, Symlink };
    std::string name;
    std::string content;
    // Defaults to executable, so stub scripts can be run after extraction.
    unsigned mode = 0755;
    Type type = File;
    std::string linkTarget;

    ArchiveEntry(std::string n, std::string c, unsigned m = 0755, Type t = File, std::string link = "")
        : name(std::move(n)), content(std::move(c)), mode(m), type(t), linkTarget(std::move(link)) {}
};

// Builds a "tar.xz" or "zip" archive in memory.
inline std::string makeArchive(const std::string& kind, const std::vector<ArchiveEntry>& entries) {
    struct archive* a = archive_write_new();
    if (kind == "zip") {
        archive_write_set_format_zip(a);
    } else {
        // Every kind other than "zip" gives a pax-restricted tar compressed with xz.
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_xz(a);
    }
    // The archive is written into a fixed 8 MiB buffer; used receives the number of bytes written
    // and the result is cut to that length.
    std::vector<char> buf(8 << 20);
    size_t used = 0;
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (auto& e : entries) {
        struct archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        if (e.type == ArchiveEntry::Dir) {
            archive_entry_set_filetype(en, AE_IFDIR);
            // Directories get 0755 and symlinks 0777 whatever the entry's mode says.
            archive_entry_set_perm(en, 0755);
        } else if (e.type == ArchiveEntry::Symlink) {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_perm(en, 0777);
            archive_entry_set_symlink(en, e.linkTarget.c_str());
        } else {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_perm(en, e.mode);
            archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a, en);
        // Only regular files carry data, and exactly the size declared in their header.
        if (e.type == ArchiveEntry::File) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

// A two-line shell script printing "<tool> stub", so an extracted tool can be run.
inline std::string stubScript(const std::string& tool) { return "#!/bin/sh\necho " + tool + " stub\n"; }

// The usual archive: both tools in a release folder plus files to ignore.
inline std::string toolsArchive(const std::string& kind) {
    // The tools sit one folder deep next to a readme and a nested model file that are not tools.
    return makeArchive(kind, {{"ffmpeg-7.0.2-amd64-static/", "", 0755, ArchiveEntry::Dir},
                              {"ffmpeg-7.0.2-amd64-static/ffmpeg", stubScript("ffmpeg")},
                              {"ffmpeg-7.0.2-amd64-static/ffprobe", stubScript("ffprobe")},
                              {"ffmpeg-7.0.2-amd64-static/readme.txt", "docs", 0644},
                              {"ffmpeg-7.0.2-amd64-static/model/x.model", "m", 0644}});
}

inline runtimeenv::ffmpegPackageSpec testPackage(const std::string& url, const std::string& sha,
                                                 const std::string& kind = "tar.xz") {
    // A linux-x64, version 7.0.2 spec with one asset that lists both executables and declares
    // 41888096 archive bytes; the tool paths are the bare names "ffmpeg" and "ffprobe".
    return {"linux-x64", "7.0.2", {{url, sha, kind, {"ffmpeg", "ffprobe"}, 41888096}}, "ffmpeg", "ffprobe"};
}

// Sets an environment entry of the guarded store for one test.
struct EnvOverride : EnvGuard {
    // Adds nothing to EnvGuard; the override lives as long as the object.
    EnvOverride(const std::string& name, const std::string& value) : EnvGuard(name, value) {}
};

// Waits until no install task runs for the data directory.
inline runtimeenv::ManagedFFmpegState waitInstallIdle(const std::string& dataDir) {
    // Polls every 10 ms for up to 3000 rounds, about 30 seconds, then returns the state even if a
    // download still runs, so callers that care check downloading themselves.
    for (int i = 0; i < 3000; ++i) {
        auto s = runtimeenv::InspectManagedFFmpegState(dataPathsUnder(dataDir));
        if (!s.downloading) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return runtimeenv::InspectManagedFFmpegState(dataPathsUnder(dataDir));
}

}  // namespace selvane::testing
