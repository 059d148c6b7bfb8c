// The folder tree of a library, built from its present video files (no
// disk access): folders below the root in the order their first video was
// met, recursive counts and byte totals, a search filter (a matching folder
// keeps its whole subtree, otherwise matching videos keep the folders that
// lead to them), and pages of one folder's items or of all videos in tree
// order. Each request builds its own tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "store/db.hpp"
#include "store/folder_browser_rows.hpp"

namespace selvane::library {

// "根目录": how the root is shown.
inline constexpr std::string_view kFolderBrowserRootName = "根目录";

struct FolderBrowserNode {
    std::string name;
    std::string displayName;
    std::string relativePath;
    int64_t depth = 0;
    std::vector<store::FolderBrowserVideoEntry> directVideos;
    std::vector<std::unique_ptr<FolderBrowserNode>> children;
    std::map<std::string, FolderBrowserNode*, std::less<>> childByName;
    int64_t directVideoCount = 0;
    int64_t childFolderCount = 0;
    int64_t descendantFolderCount = 0;
    int64_t videoCount = 0;
    int64_t totalBytes = 0;

    FolderBrowserNode* child(std::string_view childName) const;
};

std::unique_ptr<FolderBrowserNode> newFolderBrowserRoot();

// Backslashes to slashes, outer slashes and spaces off; "." is "".
std::string normalizeFolderBrowserPath(std::string_view path);
std::vector<std::string> splitFolderBrowserPath(std::string_view path);
// The file's folder relative to the library ("" for the root); a file not
// under its root byte for byte shows under its whole folder path.
std::string folderBrowserRelativePath(std::string_view libraryPath, std::string_view filePath);

std::unique_ptr<FolderBrowserNode> buildFolderBrowserTree(const std::vector<store::FolderBrowserVideoEntry>& entries);
void finalizeFolderBrowserTree(FolderBrowserNode& node);
// nullptr when nothing matches; an empty query returns a copy of the tree.
std::unique_ptr<FolderBrowserNode> filterFolderBrowserTree(const FolderBrowserNode& node, std::string_view query);

// The library's tree filtered by the search text; an empty root for a blank
// library; nullptr when the search leaves nothing.
Result<std::unique_ptr<FolderBrowserNode>> loadFilteredFolderBrowserTree(store::Conn& c, std::string_view libraryPath,
                                                                        std::string_view searchText);

// nullptr when there is no tree or the path leads nowhere; "" is the root.
const FolderBrowserNode* findFolderBrowserNode(const FolderBrowserNode* root, std::string_view path);
// Folders of the tree, the root only when it holds videos directly.
int64_t countVisibleFolderBrowserNodes(const FolderBrowserNode* root);
std::vector<const store::FolderBrowserVideoEntry*> flattenFolderBrowserVideos(const FolderBrowserNode* root);

// The folder's record with one page of its items (child folders, then its
// own videos); the page is clamped to the pages there are.
Result<json::object> buildFolderBrowserNodeRecord(store::Conn& c, const FolderBrowserNode& node, int64_t page,
                                                  int64_t pageSize);
// Video records of entries, with their thumbnails.
Result<json::array> hydrateFolderBrowserVideoEntries(store::Conn& c,
                                                     const std::vector<const store::FolderBrowserVideoEntry*>& entries);

}  // namespace selvane::library
