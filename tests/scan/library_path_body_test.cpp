/*
 * Checks readLibraryPreferencePath on POST bodies. The path field is trimmed and cleaned (doubled
 * slashes, "." segments and the trailing slash removed), and other fields are ignored. A missing
 * or blank path gives the fixed message exactly, while malformed JSON, a non-object, a non-string
 * path and an oversized body give errors that start with "invalid JSON: ".
 */
#include <gtest/gtest.h>

#include "scan/library_path_body.hpp"

namespace selvane::scan {
namespace {

TEST(LibraryPathBody, ReadsTheTrimmedCleanedPathOrSaysWhatIsWrong) {
    struct Case {
        std::string body;
        std::string path;   // on success
        std::string error;  // prefix of the error text otherwise
    };
    // This body is well formed but larger than 1 MiB, and it must still be refused under the
    // invalid-JSON prefix.
    std::string big = R"({"path":"/lib","mode":")" + std::string(1 << 20, 'x') + R"("})";
    for (const auto& tc : std::vector<Case>{
             {R"({"path":"  /media//lib/./a/ ","mode":"poster","extra":1})", "/media/lib/a", ""},
             {R"({})", "", "请先选择视频库"},
             {R"({"path":"   "})", "", "请先选择视频库"},
             {R"({"mode":"grid"})", "", "请先选择视频库"},
             {"not json", "", "invalid JSON: "},
             {R"(["/lib"])", "", "invalid JSON: "},
             {R"({"path":5})", "", "invalid JSON: "},
             {big, "", "invalid JSON: "},
         }) {
        auto r = http::Request::make("POST", "/api/libraries/pin", tc.body);
        auto path = readLibraryPreferencePath(r);
        if (tc.error.empty()) {
            ASSERT_TRUE(path) << path.error().message();
            EXPECT_EQ(*path, tc.path);
        } else {
            ASSERT_FALSE(path) << tc.body.substr(0, 40);
            EXPECT_TRUE(path.error().message().starts_with(tc.error)) << path.error().message();
            // Only the missing-path message is compared in full. The parser details after the JSON
            // prefix can vary.
            if (tc.error == "请先选择视频库") {
                EXPECT_EQ(path.error().message(), tc.error);
            }
        }
    }
}

}  // namespace
}  // namespace selvane::scan
