// Folder tree operations. Children are kept in first-met order with a
// by-name index next to them, so a lookup is exact (case-sensitive) and the
// order is the load order of the files.
#include "library/folder_browser.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "library/library_state_routes.hpp"
#include "store/video_records.hpp"
#include "store/video_store.hpp"

namespace selvane::library {
namespace {

// The query arrives already trimmed and lowercased by the callers. The node's display name and
// relative path are lowercased here, so a match is a case-insensitive substring match on either
// one.
bool nodeMatches(const FolderBrowserNode& node, std::string_view query) {
    return contains(toLower(node.displayName), query) || contains(toLower(node.relativePath), query);
}

// A video matches when its file name, current path or unique code contains the query, using the
// same case-insensitive substring rule.
bool videoMatches(const store::FolderBrowserVideoEntry& e, std::string_view query) {
    return contains(toLower(e.fileName), query) || contains(toLower(e.currentPath), query) ||
           contains(toLower(e.uniqueCode), query);
}

// Only the identity fields are copied. Videos, children, the name index and all counts start empty
// or zero, and the caller fills them in and then finalizes.
std::unique_ptr<FolderBrowserNode> shallowCopy(const FolderBrowserNode& node) {
    auto copy = std::make_unique<FolderBrowserNode>();
    copy->name = node.name;
    copy->displayName = node.displayName;
    copy->relativePath = node.relativePath;
    copy->depth = node.depth;
    return copy;
}

// The index entry is taken before the pointer is moved into children. The raw pointer stays valid
// because the node lives behind its unique_ptr and does not move when the vector grows.
// buildFolderBrowserTree looks a name up before adopting, so names stay unique there.
void adopt(FolderBrowserNode& parent, std::unique_ptr<FolderBrowserNode> child) {
    parent.childByName[child->name] = child.get();
    parent.children.push_back(std::move(child));
}

// Makes a deep copy. Videos are copied by value, children are cloned recursively in their stored
// order, and the counts are recomputed by finalizing at each level.
std::unique_ptr<FolderBrowserNode> cloneSubtree(const FolderBrowserNode& node) {
    auto copy = shallowCopy(node);
    copy->directVideos = node.directVideos;
    for (const auto& c : node.children) adopt(*copy, cloneSubtree(*c));
    finalizeFolderBrowserTree(*copy);
    return copy;
}

// A non-root folder whose name or path matches keeps its whole subtree unfiltered. Otherwise the
// folder keeps only its matching direct videos and the children that kept something, and a folder
// left with neither becomes nullptr, the root included. For example, with query "2021", folders
// a/2021 and b holding clip2021.mp4: a survives with all of 2021, and b survives with only that
// clip.
std::unique_ptr<FolderBrowserNode> filterNode(const FolderBrowserNode& node, std::string_view query, bool isRoot) {
    if (!isRoot && nodeMatches(node, query)) return cloneSubtree(node);
    auto copy = shallowCopy(node);
    for (const auto& v : node.directVideos)
        if (videoMatches(v, query)) copy->directVideos.push_back(v);
    for (const auto& c : node.children)
        if (auto kept = filterNode(*c, query, false)) adopt(*copy, std::move(kept));
    if (copy->directVideos.empty() && copy->children.empty()) return nullptr;
    finalizeFolderBrowserTree(*copy);
    return copy;
}

// Walks in pre-order: a folder's own videos come before its children's, and children follow their
// stored order. The collected pointers point into the tree and are valid only while the tree
// lives.
void flattenInto(const FolderBrowserNode& node, std::vector<const store::FolderBrowserVideoEntry*>& out) {
    for (const auto& v : node.directVideos) out.push_back(&v);
    for (const auto& c : node.children) flattenInto(*c, out);
}

// Builds a summary without items. The paging fields are set to 0 here, and
// buildFolderBrowserNodeRecord overwrites them only for the folder whose page is shown, so child
// folders listed in a page keep the zeros. Empty names are omitted, so the root record carries its
// displayName but no name or relativePath.
json::object nodeValues(const FolderBrowserNode& node) {
    json::object o;
    if (!node.name.empty()) o["name"] = node.name;
    if (!node.displayName.empty()) o["displayName"] = node.displayName;
    if (!node.relativePath.empty()) o["relativePath"] = node.relativePath;
    o["depth"] = node.depth;
    o["directVideoCount"] = node.directVideoCount;
    o["childFolderCount"] = node.childFolderCount;
    o["descendantFolderCount"] = node.descendantFolderCount;
    o["videoCount"] = node.videoCount;
    o["totalBytes"] = node.totalBytes;
    o["itemPage"] = 0;
    o["itemPageSize"] = 0;
    o["itemTotalCount"] = 0;
    o["itemTotalPages"] = 0;
    return o;
}

}  // namespace

// Looks the name up in the index, exactly and case-sensitively. The std::less<> comparator lets a
// string_view search without building a std::string.
FolderBrowserNode* FolderBrowserNode::child(std::string_view childName) const {
    auto it = childByName.find(childName);
    return it == childByName.end() ? nullptr : it->second;
}

std::unique_ptr<FolderBrowserNode> newFolderBrowserRoot() {
    auto root = std::make_unique<FolderBrowserNode>();
    root->displayName = std::string(kFolderBrowserRootName);
    return root;
}

std::string normalizeFolderBrowserPath(std::string_view path) {
    std::string p = replaceAll(trim(path), "\\", "/");
    size_t b = p.find_first_not_of('/');
    if (b == std::string::npos) return {};
    size_t e = p.find_last_not_of('/');
    p = p.substr(b, e - b + 1);
    return p == "." ? std::string() : p;
}

// Pieces are trimmed, and empty pieces are dropped: "a//b/ c" gives a, b, c. A "." in the middle
// stays a piece of its own.
std::vector<std::string> splitFolderBrowserPath(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& piece : split(normalizeFolderBrowserPath(path), "/")) {
        std::string t = trim(piece);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// Both paths are normalized first. With library "/srv/lib", the file "/srv/lib/tv/a.mkv" gives
// "tv", and a file directly in the library gives "". The prefix test needs "lib/", so
// "srv/library/x.mkv" is not treated as inside "srv/lib" and gives "srv/library". A file without a
// folder, or an empty library path, gives "" (the root).
std::string folderBrowserRelativePath(std::string_view libraryPath, std::string_view filePath) {
    std::string lib = normalizeFolderBrowserPath(libraryPath);
    std::string file = normalizeFolderBrowserPath(filePath);
    auto slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash);
    if (folder.empty() || lib.empty() || folder == lib) return {};
    if (folder.starts_with(lib + "/")) return folder.substr(lib.size() + 1);
    return folder;
}

// Each entry walks down from the root along its folder names, creating missing folders with their
// running relative path and depth. Children therefore appear in the order in which an entry first
// reaches them. An entry whose folder resolves to "" lands on the root itself. The counts are
// computed once, at the end.
std::unique_ptr<FolderBrowserNode> buildFolderBrowserTree(const std::vector<store::FolderBrowserVideoEntry>& entries) {
    auto root = newFolderBrowserRoot();
    for (const auto& e : entries) {
        FolderBrowserNode* node = root.get();
        std::string relative;
        int64_t depth = 0;
        for (const auto& name : splitFolderBrowserPath(folderBrowserRelativePath(e.libraryPath, e.currentPath))) {
            relative = relative.empty() ? name : relative + "/" + name;
            ++depth;
            FolderBrowserNode* next = node->child(name);
            if (!next) {
                auto created = std::make_unique<FolderBrowserNode>();
                created->name = name;
                created->displayName = name;
                created->relativePath = relative;
                created->depth = depth;
                next = created.get();
                adopt(*node, std::move(created));
            }
            node = next;
        }
        node->directVideos.push_back(e);
    }
    finalizeFolderBrowserTree(*root);
    return root;
}

// Runs in post-order, so children are finalized before their sums are read. Each child adds itself
// plus its own descendants: for a root with a/b and c, a has 1, c has 0, and the root has
// (1+1)+(0+1)=3.
void finalizeFolderBrowserTree(FolderBrowserNode& node) {
    node.directVideoCount = static_cast<int64_t>(node.directVideos.size());
    node.childFolderCount = static_cast<int64_t>(node.children.size());
    node.videoCount = node.directVideoCount;
    node.totalBytes = 0;
    node.descendantFolderCount = 0;
    for (const auto& v : node.directVideos) node.totalBytes += v.fileSize;
    for (const auto& c : node.children) {
        finalizeFolderBrowserTree(*c);
        node.videoCount += c->videoCount;
        node.totalBytes += c->totalBytes;
        node.descendantFolderCount += c->descendantFolderCount + 1;
    }
}

// The root is recognized by depth 0 together with an empty relative path, so it is never matched
// by its own display name.
std::unique_ptr<FolderBrowserNode> filterFolderBrowserTree(const FolderBrowserNode& node, std::string_view query) {
    std::string q = toLower(trim(query));
    if (q.empty()) return cloneSubtree(node);
    return filterNode(node, q, node.depth == 0 && node.relativePath.empty());
}

// A blank library returns an empty root without querying the store. With an empty query the built
// tree is returned as it is, and with any other query the result can be nullptr.
Result<std::unique_ptr<FolderBrowserNode>> loadFilteredFolderBrowserTree(store::Conn& c, std::string_view libraryPath,
                                                                        std::string_view searchText) {
    if (isBlank(libraryPath)) return newFolderBrowserRoot();
    auto entries = store::listFolderBrowserVideoEntries(c, libraryPath);
    if (!entries) return fail(entries.error());
    auto tree = buildFolderBrowserTree(*entries);
    std::string q = toLower(trim(searchText));
    if (q.empty()) return tree;
    return filterNode(*tree, q, true);
}

// Names are matched exactly, after the same splitting rules as above: "" and "/" give the root,
// and "a//b/" finds a/b.
const FolderBrowserNode* findFolderBrowserNode(const FolderBrowserNode* root, std::string_view path) {
    if (!root) return nullptr;
    const FolderBrowserNode* node = root;
    for (const auto& name : splitFolderBrowserPath(path)) {
        node = node->child(name);
        if (!node) return nullptr;
    }
    return node;
}

// For example, a root holding two videos with folders a and a/b gives 2+1=3. A null tree, where
// the search left nothing, gives 0.
int64_t countVisibleFolderBrowserNodes(const FolderBrowserNode* root) {
    if (!root) return 0;
    return root->descendantFolderCount + (root->directVideoCount > 0 ? 1 : 0);
}

std::vector<const store::FolderBrowserVideoEntry*> flattenFolderBrowserVideos(const FolderBrowserNode* root) {
    std::vector<const store::FolderBrowserVideoEntry*> out;
    if (root) flattenInto(*root, out);
    return out;
}

// Rebuilds a videoRecord from the entry and lets loadVideoThumbnailData complete it, with one
// store call per entry. The order is kept, and the first failure discards the whole array.
Result<json::array> hydrateFolderBrowserVideoEntries(store::Conn& c,
                                                     const std::vector<const store::FolderBrowserVideoEntry*>& entries) {
    json::array out;
    for (const auto* e : entries) {
        store::videoRecord v;
        v.uniqueCode = e->uniqueCode;
        v.fileName = e->fileName;
        v.currentPath = e->currentPath;
        v.libraryPath = e->libraryPath;
        v.fileSize = e->fileSize;
        v.durationSeconds = e->durationSeconds;
        v.bitRate = e->bitRate;
        v.updatedAt = e->updatedAt;
        if (auto s = store::loadVideoThumbnailData(c, v); !s) return fail(s.error());
        out.push_back(v.toJSON());
    }
    return out;
}

// Items are numbered with the child folders first and the direct videos after them. The page slice
// is clamped to the item count. For example, with 3 folders, 15 videos and an offset of 10,
// indices 10 to 17 are videos 7 to 14. A page size of 0 or less becomes 10. "children" and
// "videos" are left out when they are empty.
Result<json::object> buildFolderBrowserNodeRecord(store::Conn& c, const FolderBrowserNode& node, int64_t page,
                                                  int64_t pageSize) {
    if (pageSize <= 0) pageSize = 10;
    int64_t folders = static_cast<int64_t>(node.children.size());
    int64_t items = folders + static_cast<int64_t>(node.directVideos.size());
    PageWindow window = pageWindow(page, items, pageSize);
    json::array children;
    std::vector<const store::FolderBrowserVideoEntry*> videos;
    for (int64_t i = window.offset; i < std::min(items, window.offset + pageSize); ++i) {
        if (i < folders) children.push_back(nodeValues(*node.children[i]));
        else videos.push_back(&node.directVideos[i - folders]);
    }
    auto hydrated = hydrateFolderBrowserVideoEntries(c, videos);
    if (!hydrated) return fail(hydrated.error());
    json::object o = nodeValues(node);
    o["itemPage"] = window.page;
    o["itemPageSize"] = pageSize;
    o["itemTotalCount"] = items;
    o["itemTotalPages"] = window.totalPages;
    if (!children.empty()) o["children"] = std::move(children);
    if (!hydrated->empty()) o["videos"] = std::move(*hydrated);
    return o;
}

}  // namespace selvane::library
