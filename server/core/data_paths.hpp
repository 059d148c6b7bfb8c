// The data directory and the paths under it, resolved once at start and
// handed down: the log setup, the runtime environment, the node identity
// and the application object all take this value instead of finding the
// folder again, so they can never disagree about where the data lives.
//
// Building the value is lexical; only resolveDataPaths creates a folder
// (the data directory itself). Each user creates its own sub-folder when
// it needs it, owner-only like everything in the data directory.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace selvane {

struct DataPaths {
    std::string root;            // the data directory
    std::string database;        // library.db
    std::string thumbnails;      // thumbnails/
    std::string logs;            // logs/
    std::string desktopLog;      // logs/desktop.log
    std::string nodeIdentity;    // center-node-id.txt
    std::string ffmpegTools;     // ffmpeg-tools/, one folder per platform
    std::string pythonRuntimes;  // python-runtimes/

    bool empty() const { return root.empty(); }
};

// The paths under a data directory (trimmed); every field is "" for a blank one.
DataPaths dataPathsUnder(std::string_view root);

// The data directory by the resolveDataDir rule (created when missing),
// with the paths under it.
Result<DataPaths> resolveDataPaths();

}  // namespace selvane
