/*
 * Tests the folder-browsing handler by calling it directly with GET requests, each against a fresh
 * temporary folder. SetUp creates a uniquely named folder with mkdtemp and TearDown deletes it
 * recursively. The get helper builds the query from the given text, runs handleDirectories and
 * returns the recorded response. The tests cover listing order and filtering, empty folders, paths
 * that are files or missing, NUL bytes in the encoded path, the root listing, and the method
 * checks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "core/library_paths.hpp"
#include "scan/directories_routes.hpp"
#include "support/route_table_gate.hpp"

namespace selvane {
using namespace selvane::app;
using namespace selvane::scan;
namespace {

namespace fs = std::filesystem;

class Directories : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "selvane-dirs-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in tmpl's own buffer, so root receives the name of the
        // folder that was actually created.
        root = mkdtemp(tmpl.data());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root, ec);
    }
    http::RecordedResponse get(const std::string& path) {
        // The path is appended without encoding, so callers must pass text that is already
        // percent-encoded where needed, as the NUL test does with %00 and %2F.
        auto r = http::Request::make("GET", "/api/directories?path=" + path);
        http::RecordedResponse w;
        handleDirectories(app, r, w);
        return w;
    }
    App app;
    std::string root;
};

TEST_F(Directories, ListsFoldersOnlySortedWithoutLinks) {
    for (auto d : {"beta", "Alpha", "alpha", "gamma", ".hidden"}) fs::create_directory(fs::path(root) / d);
    std::ofstream(fs::path(root) / "file.txt") << "x";
    // The link to a folder and file.txt must both be missing from the expected names below, so
    // links and plain files are not listed.
    fs::create_directory_symlink(fs::path(root) / "beta", fs::path(root) / "link-to-beta");

    // The trailing slash in the request is dropped: currentPath and each entry's path are built
    // from root with no slash at the end.
    auto w = get(root + "/");
    ASSERT_EQ(w.code, 200) << w.body;
    auto o = w.jsonBody().as_object();
    EXPECT_EQ(o.at("currentPath").as_string(), root);
    EXPECT_EQ(o.at("parentPath").as_string(), parentDirectoryPath(root));
    std::vector<std::string> names;
    for (const auto& d : o.at("directories").as_array()) {
        names.emplace_back(d.at("name").as_string());
        EXPECT_EQ(d.at("path").as_string(), root + "/" + names.back());
    }
    // Byte order puts '.' (0x2E) before 'A' (0x41) and 'A' before 'a' (0x61), and the hidden
    // folder is still listed.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Alpha", "alpha", "beta", "gamma"}));
}

TEST_F(Directories, EmptyFolderAndErrors) {
    fs::create_directory(fs::path(root) / "empty");
    auto empty = get(root + "/empty");
    ASSERT_EQ(empty.code, 200);
    // Exact body, including the newline: an empty folder gives an empty array rather than no key,
    // and its parentPath is root.
    EXPECT_EQ(empty.body, "{\"currentPath\":\"" + root + "/empty\",\"parentPath\":\"" + root + "\",\"directories\":[]}\n");

    std::ofstream(fs::path(root) / "file.txt") << "x";
    auto file = get(root + "/file.txt");
    EXPECT_EQ(file.code, 400);
    EXPECT_EQ(file.body, "{\"error\":\"输入的路径不是文件夹\"}\n");

    auto missing = get(root + "/nope");
    EXPECT_EQ(missing.code, 400);
    // Only the prefix is checked, because the rest of the message is the system's error text.
    EXPECT_TRUE(std::string(missing.jsonBody().at("error").as_string()).starts_with("open folder: ")) << missing.body;
}

// The system calls would stop at the NUL and list the folder before it.
TEST_F(Directories, NulByteInThePathIsRefused) {
    fs::create_directory(fs::path(root) / "etc");
    // An encoded NUL in the middle of the path, after the root, at the end, and on its own must
    // all be refused the same way.
    for (std::string path : {std::string("%2Ftmp%00%2Fetc"), root + "%00/etc", root + "/etc%00", std::string("%00")}) {
        auto w = get(path);
        EXPECT_EQ(w.code, 400) << path;
        EXPECT_EQ(w.body, "{\"error\":\"path contains a NUL byte\"}\n") << path;
    }
}

TEST_F(Directories, DriveListIsTheRootAndMethodsAreChecked) {
    auto drives = get("");
    ASSERT_EQ(drives.code, 200);
    // An empty path lists a single entry, "/", and the body has no parentPath key.
    EXPECT_EQ(drives.body, "{\"currentPath\":\"\",\"directories\":[{\"name\":\"/\",\"path\":\"/\"}]}\n");
    auto top = get("/");
    ASSERT_EQ(top.code, 200);
    EXPECT_FALSE(top.jsonBody().as_object().contains("parentPath"));

    auto post = http::Request::make("POST", "/api/directories");
    http::RecordedResponse w;
    // If the route table answers first, its reply is the one checked. Otherwise the handler itself
    // must reply 405 with Allow set to GET.
    if (!selvane::testing::routeTableAnswers(app, post, w)) handleDirectories(app, post, w);
    EXPECT_EQ(w.code, 405);
    EXPECT_EQ(w.headers["Allow"], "GET");

    auto pick = http::Request::make("POST", "/api/pick-directory");
    http::RecordedResponse p;
    handlePickDirectory(app, pick, p);
    EXPECT_EQ(p.code, 410);
    EXPECT_EQ(p.body, "{\"error\":\"原生目录弹窗已下线，请改用 /api/directories 浏览并选择服务端目录\"}\n");
}

}  // namespace
}  // namespace selvane
