// The libarchive loaded on first use. This program does not link libarchive,
// so the first call really loads it; its threads all make that call at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/archive_library.hpp"
#include "support/test_util.hpp"

using namespace selvane;

namespace {

// One regular file in a ustar archive, written by hand so that nothing but
// the server's loader brings libarchive into this process.
std::string ustarWith(const std::string& name, const std::string& body) {
    // Builds a 512-byte ustar header; the offsets are the standard fields: name 0, mode 100, uid
    // 108, gid 116, size 124, mtime 136, checksum 148, type 156, magic 257, version 263.
    std::string h(512, '\0');
    auto put = [&](size_t at, const std::string& text) { h.replace(at, text.size(), text); };
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    char field[16];
    // The size is 11 octal digits; for "hello archive" (13 bytes) that is "00000000015". Byte 135
    // stays NUL from the initial fill.
    std::snprintf(field, sizeof field, "%011o", static_cast<unsigned>(body.size()));
    put(124, field);
    put(136, "00000000000");
    // The checksum is summed with its own field filled with eight spaces, as the format requires.
    put(148, std::string(8, ' '));
    // Type '0' marks a regular file.
    h[156] = '0';
    put(257, "ustar");
    put(263, "00");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six octal digits with snprintf's NUL at 154; the space at 155 completes the field.
    std::snprintf(field, sizeof field, "%06o", sum);
    put(148, field);
    h[155] = ' ';
    // The body is padded to a 512-byte block (13 bytes get 499 zeros), and two zero blocks end the
    // archive, 2048 bytes in all for this test.
    std::string data = body + std::string((512 - body.size() % 512) % 512, '\0');
    return h + data + std::string(1024, '\0');
}

}  // namespace

TEST(ArchiveLibrary, FirstUseFromManyThreadsAtOnceLoadsOneWorkingLibrary) {
    selvane::testing::TempDir dir;
    std::string tar = dir / "one.tar";
    std::ofstream(tar, std::ios::binary) << ustarWith("notes/readme.txt", "hello archive");

    // Each thread writes only its own slot in the vectors below, so no locking is needed.
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<const ArchiveLibrary*> seen(kThreads, nullptr);
    std::vector<std::string> names(kThreads), bodies(kThreads), errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Every thread counts down and spins until all have arrived, so the first
            // archiveLibrary calls overlap as closely as possible.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            auto lib = archiveLibrary();
            if (!lib) {
                errors[i] = lib.error().message();
                return;
            }
            seen[i] = *lib;
            const ArchiveLibrary& ar = **lib;
            ArchiveReader a = newArchiveReader(ar);
            ar.archive_read_support_format_tar(a.get());
            // 4096 is the read block size passed to libarchive.
            if (ar.archive_read_open_filename(a.get(), tar.c_str(), 4096) != ARCHIVE_OK) {
                errors[i] = ar.archive_error_string(a.get());
                return;
            }
            archive_entry* e = nullptr;
            if (ar.archive_read_next_header(a.get(), &e) != ARCHIVE_OK) {
                errors[i] = ar.archive_error_string(a.get());
                return;
            }
            names[i] = ar.archive_entry_pathname(e);
            // 64 bytes is more than the 13-byte body, so one read returns all of it; a negative
            // result leaves the body empty.
            std::string buf(64, '\0');
            auto n = ar.archive_read_data(a.get(), buf.data(), buf.size());
            bodies[i] = buf.substr(0, n > 0 ? size_t(n) : 0);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        // Every thread must get the same library object, so the loader ran once.
        EXPECT_EQ(seen[i], seen[0]) << i;
        EXPECT_EQ(names[i], "notes/readme.txt") << i;
        EXPECT_EQ(bodies[i], "hello archive") << i;
    }
    EXPECT_NE(seen[0], nullptr);
}
