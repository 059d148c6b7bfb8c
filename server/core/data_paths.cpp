/*
 * Builds the fixed layout of files and folders under a data directory by joining names to its
 * trimmed root; resolveDataPaths first finds the directory and passes any failure on.
 */
#include "core/data_paths.hpp"

#include "core/fs_paths.hpp"
#include "core/text.hpp"

namespace selvane {

DataPaths dataPathsUnder(std::string_view rawRoot) {
    DataPaths p;
    std::string root = trim(rawRoot);
    // A blank root leaves every field empty, which empty() then reports.
    if (root.empty()) return p;
    p.root = root;
    p.database = joinPath(root, "library.db");
    p.thumbnails = joinPath(root, "thumbnails");
    p.logs = joinPath(root, "logs");
    p.desktopLog = joinPath(p.logs, "desktop.log");
    p.nodeIdentity = joinPath(root, "center-node-id.txt");
    p.ffmpegTools = joinPath(root, "ffmpeg-tools");
    p.pythonRuntimes = joinPath(root, "python-runtimes");
    return p;
}

Result<DataPaths> resolveDataPaths() {
    auto dir = resolveDataDir();
    if (!dir) return fail(dir.error());
    return dataPathsUnder(*dir);
}

}  // namespace selvane
