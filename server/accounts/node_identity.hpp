// This server's node id for the central service: kept in
// "center-node-id.txt" of the data directory and created once.
#pragma once

#include <string>

#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::accounts {

// Reads the node id file, or creates it with a new "edge-<32 hex>" id
// (exclusive create, 0600) when it is missing. A broken file is an error:
// "read <path>: center node id is empty|too long"; blank paths: "data dir is empty".
Result<std::string> resolveCenterNodeID(const DataPaths& paths);

}  // namespace selvane::accounts
