/*
 * Finds or creates this server's node id for the central service. resolveCenterNodeID reads the id
 * file and trims and bounds it through validateNodeID. Only a missing file leads to a new id from
 * the kernel's random source, written with an exclusive create so that two processes starting
 * together end up with one id. A failed write removes the file so that the next start tries again
 * instead of reading a partial id.
 */
#include "accounts/node_identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs_paths.hpp"
#include "core/text.hpp"

namespace selvane::accounts {
namespace {

// Checked after trimming, so surrounding whitespace and the trailing newline do not count.
constexpr size_t kMaxNodeIDBytes = 128;

Result<std::string> validateNodeID(std::string_view raw) {
    std::string id = trim(raw);
    if (id.empty()) return fail("center node id is empty");
    if (id.size() > kMaxNodeIDBytes) return fail("center node id is too long");
    return id;
}

Result<std::string> readNodeIDFile(const std::string& path) {
    auto content = readFile(path);
    if (!content) return fail(content.error());
    auto id = validateNodeID(*content);
    if (!id) return fail(wrap("read " + path, id.error()));
    return id;
}

Result<std::string> generateNodeID() {
    // The kernel's random source: starting OpenSSL's generator (its
    // configuration and providers) would cost megabytes of resident memory
    // on a first start that may never need OpenSSL otherwise.
    unsigned char bytes[16];
    ssize_t got = -1;
    // Retried only when a signal interrupts the call; a short read counts as failure.
    do {
        got = ::getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        return fail(wrap("generate center node id", Error("random source failed")));
    }
    return "edge-" + hexEncode(bytes, sizeof bytes);
}

}  // namespace

Result<std::string> resolveCenterNodeID(const DataPaths& paths) {
    if (paths.nodeIdentity.empty()) return fail("data dir is empty");
    const std::string& path = paths.nodeIdentity;

    auto existing = readNodeIDFile(path);
    if (existing) return existing;
    // Any other read error, including an empty or too long id, is returned, so a broken file is
    // never replaced silently.
    if (!existing.error().is(kErrNotExist)) return fail(existing.error());

    auto generated = generateNodeID();
    if (!generated) return fail(generated.error());
    auto id = validateNodeID(*generated);
    if (!id) return fail(id.error());

    // O_EXCL fails with EEXIST if another process created the file after the read above.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST) return readNodeIDFile(path);  // another process won the race
        return fail(sysError("open " + path, err));
    }
    auto written = writeAll(fd, *id + "\n");
    // A close error can report a failed write, so it counts; after a failed write the write's
    // error is kept.
    if (written && ::close(fd) != 0) written = fail(sysError("", errno));
    else if (!written) ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        return fail(wrap("write " + path, written.error()));
    }
    return id;
}

}  // namespace selvane::accounts
