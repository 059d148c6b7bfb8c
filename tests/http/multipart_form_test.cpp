/*
 * Tests MultipartForm::parse, which reads a multipart/form-data body from a BodyReader into values
 * and files looked up by name. The first value or file of a name wins. ChunkedBody hands the body
 * over in fixed-size pieces, so the same body is parsed under several read sizes. textPart,
 * filePart and kEnd build bodies around the boundary "XyZ" that kType declares. Further tests
 * cover refused bodies, files that spill to temporary files past the memory budget, and limits
 * that fail as kErrFormTooLarge without leaving files behind. The last test checks
 * sniffImageContentType against detectContentType.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "http/content_sniff.hpp"
#include "http/content_type.hpp"
#include "http/multipart_form.hpp"
#include "support/test_util.hpp"

using namespace selvane;
using namespace selvane::http;
using selvane::testing::TempDir;

namespace {

// Hands the body on in pieces of a fixed size, so that delimiters and
// header blocks straddle reads.
class ChunkedBody : public BodyReader {
public:
    ChunkedBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
    Result<size_t> read(char* buf, size_t n) override {
        // k is the smallest of the request, the step and what is left. Once the data is used up it
        // is 0, which marks the end of the body.
        size_t k = std::min({n, step_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t step_;
    size_t pos_ = 0;
};

const std::string kType = "multipart/form-data; boundary=XyZ";

// The CRLF after the value belongs to the next delimiter, not to the value.
std::string textPart(std::string_view name, std::string_view value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
}
std::string filePart(std::string_view name, std::string_view fileName, std::string_view type, std::string_view content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
           std::string(fileName) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n" + std::string(content) + "\r\n";
}
const std::string kEnd = "--XyZ--\r\n";

// Counts the entries directly in dir, to show temporary files appearing and being removed.
size_t filesIn(const std::string& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

}  // namespace

TEST(MultipartForm, ReadsValuesAndFilesWhateverTheReadSizes) {
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        std::string key;
        std::string wantValue;
        std::string fileKey;        // "" when no file is looked up
        std::string wantFileName;
        std::string wantFileType;
        std::string wantContent;
    };
    // The content holds NULs (kept by the explicit length of 22), CRLFs, a "--XyZX" that matches
    // the boundary and then goes on, and a cut-short "--Xy" right before the real delimiter. The
    // parser must check what follows a boundary match before ending a part.
    const std::string binary("\x89PNG\r\n\x1A\n\0\0\r\n--XyZX\r\n--Xy", 22);
    const std::vector<Case> cases = {
        {"first value of a name wins", kType, textPart("path", "D:\\a") + textPart("path", "D:\\b") + kEnd, "path", "D:\\a"},
        {"value keeps its own line ends", kType, textPart("note", "a\r\nb\r\n") + kEnd, "note", "a\r\nb\r\n"},
        {"preamble and epilogue are ignored", kType, "junk\r\n" + textPart("k", "v") + kEnd + "trailer", "k", "v"},
        {"quoted boundary, other case of the type", "Multipart/Form-Data; boundary=\"XyZ\"", textPart("k", "v") + kEnd, "k", "v"},
        {"padding after a delimiter", kType, "--XyZ  \r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n" + kEnd, "k", "v"},
        {"part without a name is skipped", kType,
         "--XyZ\r\nContent-Type: text/plain\r\n\r\nlost\r\n" + textPart("k", "v") + kEnd, "k", "v"},
        {"empty file name is a value", kType, filePart("k", "", "text/plain", "v") + kEnd, "k", "v"},
        {"file with binary content and false delimiters", kType,
         textPart("path", "p") + filePart("thumbnail", "C:\\x\\cover.png", "image/jpeg", binary) + kEnd, "path", "p",
         "thumbnail", "cover.png", "image/jpeg", binary},
        {"first file of a name wins", kType,
         filePart("f", "a.gif", "image/gif", "one") + filePart("f", "b.gif", "image/gif", "two") + kEnd, "", "", "f",
         "a.gif", "image/gif", "one"},
        {"extended file name", kType,
         "--XyZ\r\nContent-Disposition: form-data; name=f; filename=\"x\"; filename*=UTF-8''%E5%9B%BE.png\r\n\r\nz\r\n" +
             kEnd,
         "", "", "f", "\xE5\x9B\xBE.png", "", "z"},
    };
    for (const auto& c : cases) {
        // Reads of 1, 3 and 7 bytes split delimiters and headers at many points; 1 << 16 takes
        // each body in a single read.
        for (size_t step : {size_t(1), size_t(3), size_t(7), size_t(1 << 16)}) {
            ChunkedBody body(c.body, step);
            auto form = MultipartForm::parse(c.contentType, body, MultipartLimits{});
            ASSERT_TRUE(form) << c.name << " step " << step << ": " << form.error().message();
            if (!c.key.empty()) {
                EXPECT_EQ(form->value(c.key), c.wantValue) << c.name << " step " << step;
            }
            if (c.fileKey.empty()) continue;
            const FormFile* f = form->file(c.fileKey);
            ASSERT_NE(f, nullptr) << c.name;
            EXPECT_EQ(f->fileName, c.wantFileName) << c.name;
            EXPECT_EQ(f->contentType, c.wantFileType) << c.name;
            EXPECT_EQ(f->size, static_cast<int64_t>(c.wantContent.size())) << c.name;
            // read(n) returns up to n bytes from the start of the file; the spill test shows
            // repeated reads starting over.
            EXPECT_EQ(*f->read(1 << 20), c.wantContent) << c.name << " step " << step;
        }
    }
}

// Each body is malformed or has the wrong type. None of them may be reported as kErrFormTooLarge,
// so callers can tell a bad form from a form that is too large.
TEST(MultipartForm, RefusesBodiesThatAreNotWellFormedForms) {
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"JSON body", "application/json", "{\"path\":\"x\"}"},
        {"no boundary", "multipart/form-data", textPart("k", "v") + kEnd},
        {"no Content-Type", "", textPart("k", "v") + kEnd},
        {"body ends inside a part", kType, textPart("k", "v") + "--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\nabc"},
        {"body ends inside the headers", kType, "--XyZ\r\nContent-Disposition: form-data; name=f\r\n"},
        {"no delimiter at all", kType, "just text"},
        {"header line without a colon", kType, "--XyZ\r\nbroken header\r\n\r\nv\r\n" + kEnd},
        {"delimiter followed by junk only", kType, "--XyZ\r\n\r\nv\r\n--XyZjunk"},
    };
    for (const auto& c : cases) {
        ChunkedBody body(c.body, 5);
        auto form = MultipartForm::parse(c.contentType, body, MultipartLimits{});
        EXPECT_FALSE(form) << c.name;
        if (!form) {
            EXPECT_FALSE(form.error().is(kErrFormTooLarge)) << c.name;
        }
    }
    // The Request overload takes the type from the request's Content-Type header, so the same body
    // fails until that header is set.
    auto r = Request::make("POST", "/x", textPart("k", "v") + kEnd);
    EXPECT_FALSE(MultipartForm::parse(r, MultipartLimits{}));
    r.headers.set("Content-Type", kType);
    ASSERT_TRUE(MultipartForm::parse(r, MultipartLimits{}));
}

// With a budget of 100, the 60-byte file stays in memory. The 4000-byte file is more than the 40
// bytes left, so it goes to a temporary file. The lone CR inside it and the 97-byte reads make the
// parser handle a CR that begins no delimiter.
TEST(MultipartForm, FilesBeyondTheBudgetGoToTempFilesRemovedWithTheForm) {
    TempDir tmp;
    MultipartLimits limits;
    limits.memoryBudget = 100;
    limits.tempDir = tmp.path;
    std::string small(60, 's'), big(4000, 'b');
    big[1234] = '\r';
    // The first file fits the budget; the second no longer fits what is left.
    std::string body = filePart("a", "a.bin", "x/y", small) + filePart("b", "b.bin", "x/y", big) + kEnd;
    {
        ChunkedBody reader(body, 97);
        auto form = MultipartForm::parse(kType, reader, limits);
        ASSERT_TRUE(form) << form.error().message();
        EXPECT_TRUE(form->file("a")->inMemory());
        EXPECT_FALSE(form->file("b")->inMemory());
        // Only b gets a temporary file.
        EXPECT_EQ(filesIn(tmp.path), 1u);
        EXPECT_EQ(*form->file("b")->read(1 << 20), big);
        EXPECT_EQ(*form->file("b")->read(10), big.substr(0, 10));
        // Moving the form keeps the temporary file. It is removed only when the last owner is
        // destroyed at the end of the scope, which the count of 0 below confirms.
        MultipartForm moved = std::move(*form);
        EXPECT_EQ(filesIn(tmp.path), 1u);
        EXPECT_EQ(*moved.file("b")->read(5000), big);
    }
    EXPECT_EQ(filesIn(tmp.path), 0u);
}

TEST(MultipartForm, LimitsFailAsTooLargeAndLeaveNoTempFiles) {
    TempDir tmp;
    struct Case {
        const char* name;
        MultipartLimits limits;
        std::string body;
    };
    // Builds limits with the given memory budget, body size and part count, writing temporary
    // files to tmp.
    auto limited = [&](int64_t memory, int64_t bodyBytes, size_t parts) {
        MultipartLimits l;
        l.memoryBudget = memory;
        l.maxBodyBytes = bodyBytes;
        l.maxParts = parts;
        l.tempDir = tmp.path;
        return l;
    };
    const std::vector<Case> cases = {
        {"values beyond the budget", limited(10, 1 << 20, 100), textPart("a", "123456") + textPart("b", "123456") + kEnd},
        {"body beyond its limit while a file spills", limited(10, 3000, 100),
         filePart("f", "f.bin", "x/y", std::string(5000, 'z')) + kEnd},
        {"too many parts", limited(1 << 20, 1 << 20, 2), textPart("a", "1") + textPart("b", "2") + textPart("c", "3") + kEnd},
    };
    for (const auto& c : cases) {
        ChunkedBody reader(c.body, 512);
        auto form = MultipartForm::parse(kType, reader, c.limits);
        ASSERT_FALSE(form) << c.name;
        EXPECT_TRUE(form.error().is(kErrFormTooLarge)) << c.name << ": " << form.error().message();
        EXPECT_EQ(filesIn(tmp.path), 0u) << c.name;
    }
}

// A pattern must match in full from the first byte; otherwise the result is "". A RIFF header with
// a non-image type and a truncated PNG header are rejected.
TEST(ContentSniff, ImagePatterns) {
    struct Case {
        std::string head;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
        {"\x89PNG\r\n\x1A\n....", "image/png"},
        {"GIF87a..", "image/gif"},
        {"GIF89a..", "image/gif"},
        {std::string("RIFF\x10\x20\x30\x40WEBPVP8 ", 16), "image/webp"},
        {"BM....", "image/bmp"},
        {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
        {std::string("\0\0\2\0\1\0", 6), "image/x-icon"},
        {"RIFF\x10\x20\x30\x40WAVEfmt ", ""},
        {"\x89PNG\r\n", ""},  // cut short
        {"GIF88a", ""},
        {" \xFF\xD8\xFF", ""},  // not at the start
        {"<html>", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sniffImageContentType(c.head), c.want) << c.head;
        // The general sniffer agrees on every image.
        if (!c.want.empty()) {
            EXPECT_EQ(detectContentType(c.head), c.want) << c.head;
        }
    }
}
