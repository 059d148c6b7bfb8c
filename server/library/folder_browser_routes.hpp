// The folder browser's routes: one folder's page of sub-folders and videos,
// every video of the (filtered) tree in tree order, and the folder page's
// state with the root of the tree.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

void handleLibraryFolderNode(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryFolderVideos(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryFoldersState(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
