// The classifier's progress lines, runtime folder choice and child process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ai/readiness.hpp"
#include "core/data_paths.hpp"
#include "persons/face_classifier.hpp"
#include "support/test_util.hpp"

namespace selvane::persons {
namespace {

namespace fs = std::filesystem;

// Checks three parts of the Python face classifier. First, how one text line of child output
// becomes a progress record. Second, which of two runtime folders is used. Third, how
// classifyLibrary runs a child interpreter, replaced here by a shell script, and turns its exit,
// its output or a cancel into a result or an error. Every child test also checks that no "face-"
// temporary entries are left in the runtime folder.
TEST(FaceClassifierTest, ProgressLines) {
    // Each row gives an input line and the expected fields. A line without a VIDEOS pair reports
    // its current count as scanned videos, and a line without a THUMBS pair reports it as
    // thumbnails. For example, "PROGRESS 3 10 working" yields 3 and 3.
    struct Case {
        const char* line;
        int64_t current, total, scanned, thumbs;
        const char* message;
    };
    const Case cases[] = {
        {"PROGRESS 0 0 VIDEOS 0 0 THUMBS 5 120 抽帧 5/120", 0, 0, 0, 5, "抽帧 5/120"},
        {"PROGRESS 3 10 VIDEOS 3 10 THUMBS 0 0 视频完成 abc", 3, 10, 3, 0, "视频完成 abc"},
        {"PROGRESS 3 10 working", 3, 10, 3, 3, "working"},
        {"PROGRESS 3 10 THUMBS -4 9 x", 3, 10, 3, 0, "x"},
        {"PROGRESS 3 10 THUMBS a 9 x", 3, 10, 3, 3, "THUMBS a 9 x"},
        {"PROGRESS 3 10 THUMBS 4", 3, 10, 3, 3, "THUMBS 4"},
        {"PROGRESS 3 10 VIDEOS 1 2 THUMBS 3 4", 3, 10, 1, 3, ""},
    };
    for (const auto& c : cases) {
        auto p = parseFaceClassifierProgressLine(c.line);
        ASSERT_TRUE(p) << c.line;
        EXPECT_EQ(p->progressCurrent, c.current) << c.line;
        EXPECT_EQ(p->progressTotal, c.total) << c.line;
        EXPECT_EQ(p->scannedVideos, c.scanned) << c.line;
        EXPECT_EQ(p->thumbnailImages, c.thumbs) << c.line;
        EXPECT_EQ(p->message, c.message) << c.line;
    }
    // A line is rejected when it has fewer than two numbers, when the first number is not numeric,
    // or when the prefix is not exactly upper-case PROGRESS.
    for (const char* line : {"PROGRESS 3", "PROGRESS x 10", "progress 3 10", "PROGRESS"})
        EXPECT_FALSE(parseFaceClassifierProgressLine(line)) << line;
}

TEST(FaceClassifierTest, SecondRuntimeFolderOnlyWhenItAloneHasAVenv) {
    testing::TempDir dir;
    DataPaths paths = dataPathsUnder(dir.path);
    fs::create_directories(fs::path(dir.path) / "face-classification2-runtime" / "venv");
    // With a venv only in the second folder, the second folder is chosen.
    EXPECT_EQ(PythonFaceClassifier(paths).runtimeDir(), dir.path + "/face-classification2-runtime");
    std::ofstream(fs::path(dir.path) / "face-classification-runtime-tmp");
    fs::create_directories(fs::path(dir.path) / "face-classification-runtime");
    // Once the first folder also has a venv entry, it wins, and a plain file named venv is enough.
    // The -tmp file beside it does not change the result.
    std::ofstream(fs::path(dir.path) / "face-classification-runtime" / "venv");  // a file counts too
    EXPECT_EQ(PythonFaceClassifier(paths).runtimeDir(), dir.path + "/face-classification-runtime");
}

// A data folder whose managed interpreter is a shell script with the given body.
class ChildTest : public ::testing::Test {
protected:
    // The interpreter path comes from the data folder. Tests that never call interpreter() leave
    // it missing.
    void SetUp() override {
        paths = dataPathsUnder(dir.path);
        python = ai::managedRuntimePythonForDataDir(paths);
    }
    void interpreter(const std::string& body) {
        // The script answers any "-c" call with success at once. Only the helper run reaches the
        // body, so the body acts as the helper's behaviour.
        fs::create_directories(fs::path(python).parent_path());
        std::ofstream(python) << "#!/bin/sh\n"
                                 "case \"$1\" in -c) exit 0;; esac\n"
                              << body << "\n";
        ::chmod(python.c_str(), 0755);
    }
    std::vector<std::string> tempFiles(const PythonFaceClassifier& c) {
        std::vector<std::string> out;
        // Entries starting with "face-" in the runtime folder are what a run must clean up. Each
        // test expects this list to be empty when it ends.
        for (const auto& e : fs::directory_iterator(c.runtimeDir()))
            if (e.path().filename().string().starts_with("face-")) out.push_back(e.path().string());
        return out;
    }
    testing::TempDir dir;
    DataPaths paths;
    std::string python;
    FaceClassificationRequest request;
};

TEST_F(ChildTest, MissingInterpreterIsReportedBeforeAnyVideo) {
    PythonFaceClassifier c(paths);
    auto r = c.classifyLibrary(Context::background(), request, nullptr);
    ASSERT_FALSE(r);
    // The helper and sampling.py are still written into the runtime folder before the missing
    // interpreter is reported.
    EXPECT_TRUE(r.error().message().starts_with("face classification runtime unavailable: ")) << r.error().message();
    EXPECT_TRUE(fs::exists(c.helperPath()));
    EXPECT_TRUE(fs::exists(fs::path(c.runtimeDir()) / "sampling.py"));
    EXPECT_TRUE(tempFiles(c).empty());
}

TEST_F(ChildTest, FailingScriptGivesItsErrorTextAndLeavesNoTempFiles) {
    struct Case {
        const char* body;
        const char* suffix;
    };
    const Case cases[] = {
        {"exit 1", ": exit status 1"},
        {"echo 'Traceback: boom' >&2; exit 3", ": Traceback: boom"},
        {"exit 0", ""},  // no response written
    };
    // A fresh script and classifier are made for each row, so no row sees output from the one
    // before.
    for (const auto& k : cases) {
        interpreter(k.body);
        PythonFaceClassifier c(paths);
        auto r = c.classifyLibrary(Context::background(), request, nullptr);
        ASSERT_FALSE(r) << k.body;
        // A non-zero exit gives an error naming the interpreter. Its text is the stderr text when
        // there is any, else the exit status. A clean exit that writes no response fails later,
        // while the response is decoded.
        if (*k.suffix) {
            EXPECT_TRUE(r.error().message().ends_with(k.suffix)) << r.error().message();
            EXPECT_TRUE(r.error().message().starts_with("face classification runtime python=")) << r.error().message();
        } else {
            EXPECT_TRUE(r.error().message().starts_with("decode face response: ")) << r.error().message();
        }
        EXPECT_TRUE(tempFiles(c).empty()) << k.body;
    }
}

TEST_F(ChildTest, ProgressLinesArriveAndTheResponseIsDecoded) {
    // Output has a noise line, a progress line ending in CRLF and a second progress line. The
    // response is written to the path in the fifth argument.
    interpreter(
        "printf 'noise\\nPROGRESS 0 0 VIDEOS 0 0 THUMBS 1 3 抽帧 1/3\\r\\nPROGRESS 1 1 VIDEOS 1 1 THUMBS 0 0 视频完成 a\\n'\n"
        "printf '{\"videoCount\":1,\"faces\":[{\"videoCode\":\"a\",\"faceIndex\":1,\"embedding\":[1,0],\"personKey\":\"person_0\"}],"
        "\"persons\":[{\"personKey\":\"person_0\",\"faceCount\":1}]}' > \"$5\"");
    PythonFaceClassifier c(paths);
    std::vector<FaceClassificationProgress> seen;
    auto r = c.classifyLibrary(Context::background(), request, [&](const auto& p) { seen.push_back(p); });
    ASSERT_TRUE(r) << r.error().message();
    // Two records prove that the noise line was dropped. The thumbnail count of 1 shows the CRLF
    // line was still parsed.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].thumbnailImages, 1);
    EXPECT_EQ(seen[1].message, "视频完成 a");
    ASSERT_EQ(r->faces.size(), 1u);
    EXPECT_EQ(r->faces[0].embedding, (std::vector<double>{1, 0}));
    EXPECT_TRUE(tempFiles(c).empty());
}

TEST_F(ChildTest, OverLongLineStopsTheChild) {
    // Endless output without a line break: the reader must give up, not grow.
    interpreter("exec yes x | tr -d '\\n'");
    PythonFaceClassifier c(paths);
    auto r = c.classifyLibrary(Context::background(), request, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("read face runtime output python=")) << r.error().message();
    EXPECT_TRUE(tempFiles(c).empty());
}

TEST_F(ChildTest, CancelEndsTheRunWithTheContextError) {
    interpreter("echo 'PROGRESS 0 1 started'; exec sleep 60");
    PythonFaceClassifier c(paths);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The callback cancels on the first progress line. The run must then end with the cancel error
    // instead of waiting out the 60 s sleep.
    auto r = c.classifyLibrary(ctx, request, [&](const auto&) { cancel(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrCanceled)) << r.error().message();
    EXPECT_TRUE(tempFiles(c).empty());
}

}  // namespace
}  // namespace selvane::persons
