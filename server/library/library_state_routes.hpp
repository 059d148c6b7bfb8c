// The read-only routes behind the library pages: the video grid of one
// library with its filters and paging, the thumbnail wall, the auto-scan page
// with its history, and the navigation bar. Each lists the libraries the
// session's user may see, selects one (the one named by "libraryPath", else
// the first), and answers one JSON record; an unknown path never fails a
// page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_fwd.hpp"
#include "http/request.hpp"
#include "store/library_store.hpp"

namespace selvane::library {

void handleLibraryState(app::App& app, http::Request& r, http::ResponseWriter& w);
// GET as handleLibraryState; POST adds a library.
void handleLibraries(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryThumbnailsState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryAutoScanState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryNavState(app::App& app, http::Request& r, http::ResponseWriter& w);

// The listed library with exactly this root; null when none is.
const store::LibraryRecord* findLibraryRecordByPath(const std::vector<store::LibraryRecord>& libraries,
                                                    std::string_view rootPath);

// One page of a paged list: page 1 and offset 0 without pages, else the
// requested page capped at the last one.
struct PageWindow {
    int64_t page = 1;
    int64_t totalPages = 0;
    int64_t offset = 0;
};
PageWindow pageWindow(int64_t requestedPage, int64_t total, int64_t pageSize);

}  // namespace selvane::library
