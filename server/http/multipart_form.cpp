// Streaming multipart/form-data parser. The body is scanned for the
// delimiter line "\r\n--<boundary>" (a CR LF is put in front of the body so
// the first delimiter needs no special case); content is handed on in
// chunks, so a file part never has to fit in memory. A delimiter text that
// is followed by anything but "--", padding and a line end is content.
#include "http/multipart_form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/fs_paths.hpp"
#include "core/text.hpp"

namespace selvane::http {

// This is the error kind carried by tooLarge(). Callers can test for it to tell a broken limit
// apart from a malformed body.
const ErrorKind kErrFormTooLarge{"multipart: message too large"};

namespace {

Error tooLarge() { return Error("multipart: message too large", &kErrFormTooLarge); }
// Malformed-body errors carry no kind, so only kErrFormTooLarge marks a limit failure.
Error malformed(std::string_view what) { return Error("multipart: " + std::string(what)); }

// A parsed header value: the type, and its parameters in the order they appeared.
struct MediaType {
    std::string type;  // lower case
    std::vector<std::pair<std::string, std::string>> params;  // keys lower case

    // Keys are stored lower case, so key must be lower case too. A missing parameter and an empty
    // one both give "".
    std::string param(std::string_view key) const {
        for (const auto& [k, v] : params)
            if (k == key) return v;
        return {};
    }
};

// The tspecials set: these characters end a token, and they are the only ones a backslash escapes
// inside quotes.
bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Token characters are printable ASCII other than space, DEL and the tspecials.
bool isTokenChar(char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }

// Returns -1 for anything that is not a hex digit, which makes the caller reject the whole value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An extended value (charset'language'percent-encoded); only UTF-8 and
// US-ASCII are understood.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
    // The language tag between the two quotes is skipped. For example, "UTF-8''a%20b.txt" decodes
    // to "a b.txt".
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    auto charset = toLower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    std::string out;
    for (size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            out += v[i];
            continue;
        }
        // A '%' needs two more characters after it. A truncated escape such as "%4" at the end
        // makes the value undecodable.
        if (i + 2 >= v.size()) return std::nullopt;
        int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Each valid escape produces one raw byte. The bytes are not checked as UTF-8.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// "type/subtype; key=value; key="quoted"" as in Content-Type and
// Content-Disposition; nullopt when it does not parse.
std::optional<MediaType> parseMediaType(std::string_view v) {
    MediaType mt;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    };
    skipSpace();
    size_t start = i;
    while (i < v.size() && v[i] != ';' && v[i] != ' ' && v[i] != '\t') ++i;
    // The type is everything up to ';' or a blank, lowercased. Its shape (a slash between two
    // tokens) is not checked.
    mt.type = toLower(v.substr(start, i - start));
    if (mt.type.empty()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> extended;
    while (true) {
        skipSpace();
        if (i == v.size()) break;
        if (v[i] != ';') return std::nullopt;
        ++i;
        skipSpace();
        if (i == v.size()) break;  // a trailing ';' is tolerated
        start = i;
        while (i < v.size() && isTokenChar(v[i]) && v[i] != '=') ++i;
        // A key must be a non-empty run of token characters followed directly by '='. So "name =x"
        // and a bare "name" both reject the whole header.
        if (i == start || i == v.size() || v[i] != '=') return std::nullopt;
        std::string key = toLower(v.substr(start, i - start));
        ++i;  // '='
        std::string value;
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                char c = v[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Browsers leave the backslashes of Windows paths unescaped:
                // only a special character after one is taken as escaped.
                if (c == '\\' && i < v.size() && isTSpecial(v[i])) c = v[i++];
                value += c;
            }
            // An unterminated quoted value makes the whole header unparseable.
            if (!closed) return std::nullopt;
        } else {
            start = i;
            while (i < v.size() && isTokenChar(v[i])) ++i;
            // An empty unquoted value such as "name=" is rejected. An empty value has to be
            // quoted.
            if (i == start) return std::nullopt;
            value = std::string(v.substr(start, i - start));
        }
        // Keys ending in '*' are kept apart and stored without the star. A value that fails to
        // decode is dropped silently rather than failing the header.
        if (key.ends_with('*')) {
            auto decoded = decodeExtendedValue(value);
            if (decoded) extended.emplace_back(key.substr(0, key.size() - 1), std::move(*decoded));
            continue;
        }
        for (const auto& [k, _] : mt.params)
            if (k == key) return std::nullopt;  // a repeated parameter is ambiguous
        mt.params.emplace_back(std::move(key), std::move(value));
    }
    // An extended value wins over the plain one of the same key.
    for (auto& [k, val] : extended) {
        bool replaced = false;
        for (auto& [pk, pv] : mt.params) {
            if (pk == k) {
                pv = val;
                replaced = true;
            }
        }
        if (!replaced) mt.params.emplace_back(k, std::move(val));
    }
    return mt;
}

// Keeps the text after the last '/' or '\\'. For example, "C:\\docs\\a.txt" gives "a.txt", while
// "dir/", "." and ".." give "", which parse treats as no file name.
std::string baseFileName(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return std::string(name);
}

// An owned descriptor that is closed when it goes out of scope.
class OwnedFd {
public:
    OwnedFd() = default;
    // Takes ownership of fd. Copying is deleted and no move is declared, so the descriptor is
    // closed exactly once, when this object is destroyed.
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        // A negative descriptor, such as the default -1, is never closed.
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace

// Reads the body in chunks and finds delimiters in what it holds.
class BodyScanner {
public:
    // delimiter must be "\r\n--" followed by the boundary. pos_ marks the first byte not yet
    // handed out or consumed, and all reads go through fill().
    BodyScanner(BodyReader& body, int64_t maxBody, std::string delimiter)
        : body_(body), maxBody_(maxBody), delim_(std::move(delimiter)) {
        buf_ = "\r\n";
    }

    // Reads one more chunk; false at the end of the body.
    Result<bool> fill() {
        if (eof_) return false;
        // The consumed prefix is erased only once it is at least half the buffer, which keeps the
        // cost of erasing amortised. For example, with 100 bytes held and pos_ at 60, 60 bytes are
        // dropped.
        if (pos_ > 0 && pos_ >= buf_.size() / 2) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        char chunk[64 * 1024];
        auto n = body_.read(chunk, sizeof chunk);
        if (!n) return fail(wrap("multipart: read body", n.error()));
        if (*n == 0) {
            eof_ = true;
            return false;
        }
        total_ += static_cast<int64_t>(*n);
        // total_ counts only bytes read from the body, not the seeded CRLF. The limit fails as
        // soon as the running sum passes maxBody, even in the middle of a part.
        if (total_ > maxBody_) return fail(tooLarge());
        buf_.append(chunk, *n);
        return true;
    }

    size_t available() const { return buf_.size() - pos_; }

    // Hands the content up to the next delimiter line to sink and consumes
    // the line; true when it was the closing one.
    Result<bool> readPart(const std::function<Status(std::string_view)>& sink) {
        // from is where the next delimiter search starts. It moves past false matches but never
        // behind pos_.
        size_t from = pos_;
        while (true) {
            size_t at = buf_.find(delim_, from);
            if (at != std::string::npos) {
                auto kind = classify(at + delim_.size());
                if (kind == Kind::Content) {
                    // Restarting one byte after the false match means an overlapping real
                    // delimiter further on is still found.
                    from = at + 1;
                    continue;
                }
                if (kind != Kind::NeedMore) {
                    if (at > pos_) {
                        if (auto s = sink(std::string_view(buf_).substr(pos_, at - pos_)); !s) return fail(s.error());
                    }
                    // For an ordinary delimiter, pos_ moves past its line end, so the next read
                    // starts at the part's headers. For the final one, it moves to the end of the
                    // buffer.
                    pos_ = lineEnd_;
                    return kind == Kind::Final;
                }
                // The delimiter's end is not read yet: hand on what lies
                // before it and read on.
                if (at > pos_) {
                    if (auto s = sink(std::string_view(buf_).substr(pos_, at - pos_)); !s) return fail(s.error());
                    // pos_ stays at the delimiter. After fill() the search resumes there, and
                    // classify is run again with more bytes.
                    pos_ = at;
                }
            } else {
                // Keep what could be the start of a delimiter.
                size_t keep = std::min(available(), delim_.size() - 1);
                size_t end = buf_.size() - keep;
                if (end > pos_) {
                    if (auto s = sink(std::string_view(buf_).substr(pos_, end - pos_)); !s) return fail(s.error());
                    pos_ = end;
                }
            }
            // fill() may move the held bytes: scan again from pos_.
            auto more = fill();
            if (!more) return fail(more.error());
            // The body ended before a closing delimiter, so the form is incomplete.
            if (!*more) return fail(malformed("unexpected end of body"));
            from = pos_;
        }
    }

    // Reads the header block of a part (up to and with the blank line).
    Result<std::string> readHeaderBlock(size_t maxBytes) {
        while (true) {
            std::string_view rest = std::string_view(buf_).substr(pos_);
            // A part with no headers starts directly with the blank line and gives an empty block.
            if (rest.starts_with("\r\n")) {
                pos_ += 2;
                return std::string();
            }
            // The returned block keeps the last header's CRLF but not the blank line. The limit
            // counts the blank line too: "A: b\r\n\r\n" gives end 4, a 6-byte block, and is
            // checked as 8 bytes.
            auto end = rest.find("\r\n\r\n");
            if (end != std::string_view::npos) {
                if (end + 4 > maxBytes) return fail(tooLarge());
                std::string block(rest.substr(0, end + 2));
                pos_ += end + 4;
                return block;
            }
            // Unterminated headers longer than maxBytes fail before more is read, so a hostile
            // part cannot grow the buffer without bound.
            if (rest.size() > maxBytes) return fail(tooLarge());
            auto more = fill();
            if (!more) return fail(more.error());
            if (!*more) return fail(malformed("unexpected end of body"));
        }
    }

private:
    enum class Kind { Delimiter, Final, Content, NeedMore };

    // What follows a delimiter text at `i`; sets lineEnd_ past its line.
    Kind classify(size_t i) {
        std::string_view b(buf_);
        // With fewer than two bytes after the delimiter text, more may still arrive. At end of
        // body none can, so the match counts as content and readPart goes on to its end-of-body
        // error.
        if (i + 2 > b.size()) return eof_ ? Kind::Content : Kind::NeedMore;
        if (b.substr(i, 2) == "--") {
            // "--" directly after the boundary closes the form with no line end required. Moving
            // lineEnd_ to the buffer's end keeps the epilogue bytes from ever being handed out.
            lineEnd_ = b.size();  // the epilogue is not read
            return Kind::Final;
        }
        while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
        if (i + 2 > b.size()) return eof_ ? Kind::Content : Kind::NeedMore;
        if (b.substr(i, 2) == "\r\n") {
            lineEnd_ = i + 2;
            return Kind::Delimiter;
        }
        // Anything else, such as the boundary being a prefix of longer text, means the match was
        // part of the content.
        return Kind::Content;
    }

    BodyReader& body_;
    int64_t maxBody_;
    std::string delim_;
    std::string buf_;
    size_t pos_ = 0;
    // lineEnd_ holds a value only just after classify returns Delimiter or Final. readPart reads
    // it right away.
    size_t lineEnd_ = 0;
    int64_t total_ = 0;
    bool eof_ = false;
};

// Fills a form part by part, charging the memory budget.
class FormBuilder {
public:
    // budget_ starts at memoryBudget. It shrinks by each text value and each in-memory file once
    // that part is complete, while files on disk cost nothing.
    FormBuilder(MultipartForm& form, const MultipartLimits& limits)
        : form_(form), limits_(limits), budget_(limits.memoryBudget) {}

    Status addValue(std::string name, BodyScanner& scanner, bool& final) {
        std::string value;
        auto last = scanner.readPart([&](std::string_view chunk) -> Status {
            // The check covers the value so far plus the new chunk. budget_ itself is only charged
            // after the part ends.
            if (static_cast<int64_t>(value.size() + chunk.size()) > budget_) return fail(tooLarge());
            value.append(chunk);
            return ok();
        });
        if (!last) return fail(last.error());
        final = *last;
        budget_ -= static_cast<int64_t>(value.size());
        form_.values_.emplace_back(std::move(name), std::move(value));
        return ok();
    }

    // A file stays in memory while its whole content fits in what is left of the budget. On the
    // first chunk that doesn't fit, a temp file is made, the buffered bytes are flushed to it, and
    // all later chunks go to disk. For example, with a budget of 10 and two 6-byte chunks, the
    // second chunk moves the file to disk and the budget stays 10.
    Status addFile(FormFile file, BodyScanner& scanner, bool& final) {
        std::optional<OwnedFd> fd;
        auto last = scanner.readPart([&](std::string_view chunk) -> Status {
            if (file.tempPath_.empty() && static_cast<int64_t>(file.data_.size() + chunk.size()) <= budget_) {
                file.data_.append(chunk);
                file.size += static_cast<int64_t>(chunk.size());
                return ok();
            }
            if (file.tempPath_.empty()) {
                auto made = makeTempFile();
                if (!made) return fail(made.error());
                file.tempPath_ = made->first;
                // The form owns the path from here, so a failure removes it.
                form_.files_.push_back(FormFile{});
                form_.files_.back().tempPath_ = file.tempPath_;
                // The placeholder's index is kept so the finished FormFile can replace it in place
                // at the end.
                placeholder_ = form_.files_.size() - 1;
                // The descriptor lives only for this addFile call and is closed when the call
                // returns. FormFile::read opens the path again.
                fd.emplace(made->second);
                if (auto s = writeAll(fd->get(), file.data_); !s) return fail(wrap("multipart: write temp file", s.error()));
                file.data_.clear();
                // shrink_to_fit releases the buffered capacity, since the content now lives on
                // disk.
                file.data_.shrink_to_fit();
            }
            if (auto s = writeAll(fd->get(), chunk); !s) return fail(wrap("multipart: write temp file", s.error()));
            file.size += static_cast<int64_t>(chunk.size());
            return ok();
        });
        if (!last) return fail(last.error());
        final = *last;
        if (file.tempPath_.empty()) {
            budget_ -= file.size;
            form_.files_.push_back(std::move(file));
        } else {
            // The moved FormFile carries the same tempPath_ as the placeholder, so the form still
            // owns exactly one copy of the path.
            form_.files_[placeholder_] = std::move(file);
        }
        return ok();
    }

private:
    // Returns the created path and an open descriptor that the caller must close. mkostemp
    // replaces the trailing XXXXXX in place and opens the file with O_CLOEXEC.
    Result<std::pair<std::string, int>> makeTempFile() {
        std::string dir = limits_.tempDir;
        if (dir.empty()) {
            std::error_code ec;
            dir = std::filesystem::temp_directory_path(ec).string();
            // If the system temp folder can't be found, "/tmp" is used.
            if (ec || dir.empty()) dir = "/tmp";
        }
        std::string pattern = joinPath(dir, "selvane-upload-XXXXXX");
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return fail(sysError("multipart: create temp file", errno));
        return std::pair{pattern, fd};
    }

    MultipartForm& form_;
    const MultipartLimits& limits_;
    int64_t budget_;
    size_t placeholder_ = 0;
};

// An in-memory file returns a prefix of the buffered data. A file on disk is opened fresh on each
// call and read until limit bytes or end of file, and a read interrupted by EINTR is retried.
Result<std::string> FormFile::read(size_t limit) const {
    if (inMemory()) return data_.substr(0, limit);
    int fd = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("read form file", errno));
    OwnedFd owned(fd);
    std::string out;
    char buf[64 * 1024];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("read form file", errno));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : values_(std::move(other.values_)), files_(std::move(other.files_)) {
    // Clearing the source makes sure its destructor finds no temp paths, so files now owned here
    // are not unlinked.
    other.values_.clear();
    other.files_.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
    if (this != &other) {
        // The files this form already holds are removed first, since the assignment drops them.
        removeTempFiles();
        values_ = std::move(other.values_);
        files_ = std::move(other.files_);
        other.values_.clear();
        other.files_.clear();
    }
    return *this;
}

MultipartForm::~MultipartForm() { removeTempFiles(); }

// unlink errors are ignored. Clearing each path makes a second call, such as from the destructor
// after a move-assignment, do nothing.
void MultipartForm::removeTempFiles() {
    for (auto& f : files_) {
        if (!f.tempPath_.empty()) ::unlink(f.tempPath_.c_str());
        f.tempPath_.clear();
    }
}

Result<MultipartForm> MultipartForm::parse(Request& r, const MultipartLimits& limits) {
    if (!r.body) return fail(malformed("request has no body"));
    return parse(r.header("Content-Type"), *r.body, limits);
}

Result<MultipartForm> MultipartForm::parse(std::string_view contentType, BodyReader& body, const MultipartLimits& limits) {
    auto mt = parseMediaType(contentType);
    if (!mt || mt->type != "multipart/form-data") return fail("request Content-Type isn't multipart/form-data");
    std::string boundary = mt->param("boundary");
    // The boundary must be 1 to 70 characters.
    if (boundary.empty() || boundary.size() > 70) return fail("no multipart boundary param in Content-Type");

    MultipartForm form;
    FormBuilder builder(form, limits);
    BodyScanner scanner(body, limits.maxBodyBytes, "\r\n--" + boundary);
    // The preamble goes nowhere.
    auto last = scanner.readPart([](std::string_view) { return ok(); });
    if (!last) return fail(last.error());
    bool final = *last;
    size_t parts = 0;
    while (!final) {
        // maxParts counts every part, including nameless ones that are skipped.
        if (++parts > limits.maxParts) return fail(tooLarge());
        auto block = scanner.readHeaderBlock(limits.maxHeaderBytes);
        if (!block) return fail(block.error());
        std::string disposition, partType;
        std::string current;
        // Only the first Content-Disposition and the first Content-Type of a part are kept. Other
        // headers are ignored, but a line without a name before ':' fails the form.
        auto takeLine = [&](std::string_view line) -> Status {
            auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return fail(malformed("malformed part header"));
            auto name = line.substr(0, colon);
            auto value = std::string(trimView(line.substr(colon + 1)));
            if (equalFold(name, "Content-Disposition") && disposition.empty()) disposition = value;
            if (equalFold(name, "Content-Type") && partType.empty()) partType = value;
            return ok();
        };
        for (const auto& line : split(*block, "\r\n")) {
            if (line.empty()) continue;
            // A line starting with a blank continues the previous header and is joined to it with
            // one space.
            if (line[0] == ' ' || line[0] == '\t') {
                if (current.empty()) return fail(malformed("malformed part header"));
                current += ' ';
                current += trimView(line);
                continue;
            }
            if (!current.empty()) {
                if (auto s = takeLine(current); !s) return fail(s.error());
            }
            current = line;
        }
        if (!current.empty()) {
            if (auto s = takeLine(current); !s) return fail(s.error());
        }

        std::string name, fileName;
        bool isFile = false;
        // A part counts as a file whenever a filename parameter is present, even an empty one. A
        // disposition that isn't form-data leaves name empty.
        if (auto d = parseMediaType(disposition); d && d->type == "form-data") {
            name = d->param("name");
            for (const auto& [k, v] : d->params)
                if (k == "filename") isFile = true;
            fileName = baseFileName(d->param("filename"));
        }
        // A part without a usable name is read and discarded, but it still counts toward the
        // limits.
        if (name.empty()) {
            auto skipped = scanner.readPart([](std::string_view) { return ok(); });
            if (!skipped) return fail(skipped.error());
            final = *skipped;
            continue;
        }
        // If the file name reduces to "" (empty, ".", "..", or ending in a slash), the part's
        // content is stored as a text value instead.
        if (isFile && !fileName.empty()) {
            FormFile file;
            file.fieldName = name;
            file.fileName = std::move(fileName);
            file.contentType = std::move(partType);
            if (auto s = builder.addFile(std::move(file), scanner, final); !s) return fail(s.error());
        } else {
            if (auto s = builder.addValue(std::move(name), scanner, final); !s) return fail(s.error());
        }
    }
    return form;
}

std::string MultipartForm::value(std::string_view name) const {
    for (const auto& [k, v] : values_)
        if (k == name) return v;
    return {};
}

bool MultipartForm::hasValue(std::string_view name) const {
    for (const auto& [k, v] : values_)
        if (k == name) return true;
    return false;
}

// The search is linear, and the first file part with that field name wins.
const FormFile* MultipartForm::file(std::string_view name) const {
    for (const auto& f : files_)
        if (f.fieldName == name) return &f;
    return nullptr;
}

}  // namespace selvane::http
