// Shared pieces of the model package tests: a loopback HTTP server whose
// answers the test writes as functions of the request, archives built with
// libarchive, an Ed25519 key pair made per test, and digests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "support/test_util.hpp"

namespace selvane::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
inline std::string readAllText(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parent folders are created first, so a nested path such as "tmp/model_cache-pkg.tar.gz" works in
// a fresh temp dir.
inline void writeAllText(const std::string& p, const std::string& data) {
    if (fs::path(p).has_parent_path()) fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// The 32-byte SHA-256 digest is turned into text by hexEncode, matching how the tests compare
// digests.
inline std::string sha256Of(const std::string& data) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hexEncode(md, len);
}

struct SeenRequest {
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;
    bool noLength = false;  // body ends with the connection

    // The defaulted parameters let handlers write short brace forms such as {404, ""} or {206,
    // body, {header}}.
    CannedReply(int s = 200, std::string b = "", std::vector<std::string> h = {}, bool nl = false)
        : status(s), body(std::move(b)), headers(std::move(h)), noLength(nl) {}
};

// One connection at a time; each request gets a reply from the handler.
class PackageServer {
public:
    using Handler = std::function<CannedReply(const SeenRequest&)>;

    // The socket is listening before the thread starts, so url() and requests work as soon as the
    // constructor returns.
    PackageServer() {
        fd_ = listenLoopback(&port_);
        thread_ = std::thread([this] { loop(); });
    }
    // The loop polls with a 50 ms timeout, so it sees stop_ within about that time once any
    // connection in progress is finished.
    ~PackageServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The handler can be replaced between cases; serve copies it under the lock before each
    // request.
    void handle(Handler h) {
        std::lock_guard lk(mu_);
        handler_ = std::move(h);
    }
    // Returns a copy, so callers can keep it while the server goes on recording.
    std::vector<SeenRequest> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    // Each connection is served and closed before the next one is accepted.
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
    // The request line's second word is the path. Header names are lower-cased and values trimmed,
    // lines without a colon are skipped, and no request body is read.
    void serve(int c) {
        std::string in;
        if (!readRequestHead(c, in)) return;
        SeenRequest req;
        auto lines = split(in.substr(0, in.find("\r\n\r\n")), "\r\n");
        auto parts = split(lines[0], " ");
        req.path = parts.size() > 1 ? parts[1] : "";
        for (size_t i = 1; i < lines.size(); ++i) {
            auto colon = lines[i].find(':');
            if (colon != std::string::npos)
                req.headers[toLower(lines[i].substr(0, colon))] = trim(lines[i].substr(colon + 1));
        }
        // The request is recorded before the handler runs, and the handler is called without
        // holding mu_.
        Handler h;
        {
            std::lock_guard lk(mu_);
            seen_.push_back(req);
            h = handler_;
        }
        CannedReply r = h ? h(req) : CannedReply{404, "not found"};
        // The status text is a fixed placeholder. Connection: close makes each reply end its
        // connection, which also marks the end of a body sent without Content-Length.
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        if (!r.noLength) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        for (auto& hd : r.headers) out += hd + "\r\n";
        out += "\r\n" + r.body;
        size_t off = 0;
        // The loop keeps sending after partial writes. MSG_NOSIGNAL stops a client that hangs up
        // early from raising SIGPIPE, and the reply is abandoned on a send error.
        while (off < out.size()) {
            ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    Handler handler_;
    std::vector<SeenRequest> seen_;
};

// Serves a file's bytes honouring "Range: bytes=N-" with 206.
inline CannedReply rangedFile(const SeenRequest& req, const std::string& data) {
    auto it = req.headers.find("range");
    if (it == req.headers.end()) return {200, data};
    // substr(6) skips "bytes=", and stoll stops at the dash, so "bytes=1000-" gives 1000.
    int64_t from = std::stoll(it->second.substr(6));
    // A start at or past the end gets 416, as for "bytes=6000-" against 5000 bytes.
    if (from >= static_cast<int64_t>(data.size())) return {416, ""};
    // The end index is size-1, so a 5000-byte file asked for from 1000 gives "bytes
    // 1000-4999/5000".
    return {206, data.substr(static_cast<size_t>(from)),
            {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" +
             std::to_string(data.size())}};
}

// One entry to write: a file, a folder, or a symbolic or hard link whose target is held in
// content.
struct ArchiveItem {
    enum Kind { File, Dir, Symlink, Hardlink };
    std::string name;
    std::string content;  // file bytes, or the link target
    Kind kind = File;
    unsigned mode = 0644;
};

// format: "tar.gz", "tar" or "zip".
inline void writeArchive(const std::string& path, const std::string& format, const std::vector<ArchiveItem>& items) {
    // "zip" selects zip. Any other format string writes a restricted pax tar, and gzip is added
    // only for "tar.gz".
    archive* a = archive_write_new();
    if (format == "zip") {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        if (format == "tar.gz") archive_write_add_filter_gzip(a);
    }
    archive_write_open_filename(a, path.c_str());
    for (auto& it : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, it.name.c_str());
        archive_entry_set_perm(e, it.mode);
        switch (it.kind) {
            case ArchiveItem::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(it.content.size()));
                break;
            case ArchiveItem::Dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case ArchiveItem::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, it.content.c_str());
                break;
            // A hard link is written as a regular-file entry that carries the earlier member's
            // name and no data.
            case ArchiveItem::Hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, it.content.c_str());
                break;
        }
        archive_write_header(a, e);
        // Only regular files carry a body; folders and both kinds of link have header only.
        if (it.kind == ArchiveItem::File) archive_write_data(a, it.content.data(), it.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// EVP_EncodeBlock writes 4 characters per 3-byte group plus a terminating NUL, so the buffer is
// one byte larger. Resizing to the returned count drops that NUL.
inline std::string base64Std(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// An Ed25519 key pair made for one test.
struct SigningKey {
    EVP_PKEY* key = nullptr;
    // Each instance generates a new Ed25519 key pair.
    SigningKey() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &key);
        EVP_PKEY_CTX_free(c);
    }
    ~SigningKey() { EVP_PKEY_free(key); }
    // Exports the raw 32-byte public key and encodes it as standard base64.
    std::string publicBase64() const {
        unsigned char raw[32];
        size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &len);
        return base64Std(std::string(reinterpret_cast<char*>(raw), len));
    }
    // Ed25519 signs the whole message in one call with no separate digest, so the digest argument
    // is null. The 64 raw signature bytes are returned unencoded.
    std::string sign(const std::string& message) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(md);
        return std::string(reinterpret_cast<char*>(sig), len);
    }
};

}  // namespace selvane::testing
