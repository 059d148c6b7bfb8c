// The POST routes that change how one library is shown or treated (pin,
// hide, auto-scan interval, thumbnail mode, stored sort, tag and threshold
// filters, display name, detail dialog button order), the global quick
// actions, and an immediate auto-scan run. Each reads a small JSON body,
// checks that the session's user owns the library and makes one store
// write; the library pages fall back to what is stored here.
#pragma once

#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::library {

void handlePinLibrary(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleHiddenLibrary(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryAutoScanSetting(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleThumbnailMode(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryVideoSortPreference(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryVideoTagFilterPreference(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryVideoThresholdFilterPreference(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryName(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryDetailActionOrder(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryDetailActionOrderApplyAll(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleLibraryQuickActions(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleRunLibraryAutoScan(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
