// The route table and the server built around it.
#include "app/route_table.hpp"

#include <malloc.h>

#include "accounts/account_routes.hpp"
#include "accounts/desktop_update_routes.hpp"
#include "accounts/request_user.hpp"
#include "app/app.hpp"
#include "app/info_routes.hpp"
#include "runtimeenv/state_route.hpp"
#include "core/build_settings.hpp"
#include "http/cross_site_guard.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "core/log.hpp"
#include "app/middleware.hpp"
#include "api/settings_route.hpp"
#include "ai/model_manager_routes.hpp"
#include "scan/directories_routes.hpp"
#include "library/library_cover_upload.hpp"
#include "library/library_delete_route.hpp"
#include "library/library_preference_routes.hpp"
#include "library/library_state_routes.hpp"
#include "library/library_assets_route.hpp"
#include "library/video_detail_routes.hpp"
#include "library/folder_browser_routes.hpp"
#include "scan/duplicate_routes.hpp"
#include "scan/task_list_route.hpp"
#include "library/captures_routes.hpp"
#include "library/gif_routes.hpp"
#include "library/heartbeat_routes.hpp"
#include "library/history_routes.hpp"
#include "subtitles/subtitle_routes.hpp"
#include "media/asset_delete_route.hpp"
#include "media/clip_routes.hpp"
#include "media/playback_cache_routes.hpp"
#include "media/source_route.hpp"
#include "media/merge_video_routes.hpp"
#include "media/merged_video_routes.hpp"
#include "persons/persons_read_routes.hpp"
#include "persons/person_edit_routes.hpp"
#include "persons/persons_task_routes.hpp"
#include "tags/tag_routes.hpp"
#include "tags/category_routes.hpp"
#include "versioninfo/versioninfo.hpp"
#include "webclient/version_page.hpp"

namespace selvane::app {

using accounts::authMiddleware;
using http::cacheDisabled;
using http::newDirFileServer;
using http::stripPrefix;
namespace {

// Binds an operation of the application object as a handler.
template <class Fn>
http::Handler bind(App& app, Fn fn) {
    // The handler holds a reference to app, so the App must outlive every route and the server
    // built from them; fn is copied into the closure.
    return [&app, fn](http::Request& r, http::ResponseWriter& w) { fn(app, r, w); };
}

// The method columns, in the order the Allow header names them. HEAD is
// taken only where the handler serves it as GET without a body.
const std::vector<std::string> kGet = {"GET"};
// Used for the write routes; a GET on any of them gets 405 with "Allow: POST".
const std::vector<std::string> kPost = {"POST"};
// Only the video source row takes this, so HEAD requests elsewhere get 405.
const std::vector<std::string> kGetHead = {"GET", "HEAD"};
// Shared by the rows whose single handler answers both reads and writes (/api/libraries and
// /api/settings/state).
const std::vector<std::string> kGetPost = {"GET", "POST"};

}  // namespace

// The one route table, in registration order. Each row names the methods
// its route takes (the router answers any other with 405 and the row's
// Allow, after the cross-site guard and the sign-in check); rows without
// methods take every method. Each subsystem adds the rows of the handlers it
// builds, at their place in this order:
//   /healthz
//   /api/login, /api/register, /api/logout, /api/session,
//   /api/session/restore, /api/desktop-update/{state,download,apply},
//   /api/change-password                                  (accounts)
//   /api/ffmpeg-runtime/state                             (runtime)
//   /login.html, /register.html (never cached)            (web client)
//   /api/info
//   /api/library..., /api/libraries...                    (library API, scans)
//   /api/tags/state, /api/categories/..., /api/tag-groups..., /api/tags...
//   /api/videos/...                                       (video API, media, subtitles)
//   /api/merge-videos/..., /api/videos/asset/delete, /api/videos/playback-heartbeat
//   /api/video-tags, /api/video-tags/clear
//   /api/history/..., /api/multi-player/history/state, /api/liked-videos/state,
//   /api/recycle-bin/state, /api/duplicate-videos/..., /api/assets/state,
//   /api/playback-cache/..., /api/subtitles/state, /api/persons/...,
//   /api/settings/state, /api/model-manager/..., /api/scan-jobs,
//   /api/directories, /api/pick-directory
//   /thumbnails/ (prefix strip, cacheDisabled, thumbnails folder)
//   /            (cacheDisabled, web client files)
std::vector<http::Route> buildRouteTable(App& app, http::Handler webFiles) {
    // Rows are appended in the order listed above; the catch-all "/" row goes last.
    std::vector<http::Route> routes;
    // No method list, so the health check answers any method; it is also the one path served while
    // Service holds requests before init.
    routes.push_back({"/healthz", bind(app, handleHealthz)});
    // The account rows are POST-only apart from the session read, so a GET of /api/login gets 405
    // with "Allow: POST".
    routes.push_back({"/api/login", bind(app, accounts::handleLogin), kPost});
    routes.push_back({"/api/register", bind(app, accounts::handleRegister), kPost});
    routes.push_back({"/api/logout", bind(app, accounts::handleLogout), kPost});
    routes.push_back({"/api/session", bind(app, accounts::handleSession), kGet});
    routes.push_back({"/api/session/restore", bind(app, accounts::handleRestoreSession), kPost});
    routes.push_back({"/api/desktop-update/state", bind(app, accounts::handleDesktopUpdateState), kGet});
    routes.push_back({"/api/desktop-update/download", bind(app, accounts::handleDesktopUpdateDownload), kPost});
    routes.push_back({"/api/desktop-update/apply", bind(app, accounts::handleDesktopUpdateApply), kPost});
    routes.push_back({"/api/change-password", bind(app, accounts::handleChangePassword), kPost});
    routes.push_back({"/api/ffmpeg-runtime/state", bind(app, runtimeenv::handleFFmpegRuntimeState), kGet});
    // Each page is a full route row built from the embedded web files and stamped with the server
    // version label, not a handler bound to app.
    for (const char* page : {"login.html", "register.html"}) {
        routes.push_back(
            webclient::serverVersionPageRoute(http::embeddedWebFiles(), page, versioninfo::serverVersionLabel()));
    }
    // Like /healthz, /api/info carries no method list and takes every method.
    routes.push_back({"/api/info", bind(app, handleInfo)});
    // "/api/library" (singular) is the GET-only state read; the plural "/api/libraries" below
    // takes both GET and POST on one handler.
    routes.push_back({"/api/library", bind(app, library::handleLibraryState), kGet});
    routes.push_back({"/api/libraries", bind(app, library::handleLibraries), kGetPost});
    routes.push_back({"/api/library/thumbnails/state", bind(app, library::handleLibraryThumbnailsState), kGet});
    routes.push_back({"/api/library/folders/state", bind(app, library::handleLibraryFoldersState), kGet});
    routes.push_back({"/api/library/folders/node", bind(app, library::handleLibraryFolderNode), kGet});
    routes.push_back({"/api/library/folders/videos", bind(app, library::handleLibraryFolderVideos), kGet});
    routes.push_back({"/api/library/auto-scan/state", bind(app, library::handleLibraryAutoScanState), kGet});
    routes.push_back({"/api/libraries/nav-state", bind(app, library::handleLibraryNavState), kGet});
    routes.push_back({"/api/libraries/pin", bind(app, library::handlePinLibrary), kPost});
    routes.push_back({"/api/libraries/hidden", bind(app, library::handleHiddenLibrary), kPost});
    routes.push_back({"/api/libraries/auto-scan", bind(app, library::handleLibraryAutoScanSetting), kPost});
    routes.push_back({"/api/libraries/thumbnail-mode", bind(app, library::handleThumbnailMode), kPost});
    routes.push_back({"/api/libraries/video-sort", bind(app, library::handleLibraryVideoSortPreference), kPost});
    routes.push_back({"/api/libraries/video-tag-filters", bind(app, library::handleLibraryVideoTagFilterPreference), kPost});
    routes.push_back({"/api/libraries/video-threshold-filters", bind(app, library::handleLibraryVideoThresholdFilterPreference), kPost});
    routes.push_back({"/api/libraries/name", bind(app, library::handleLibraryName), kPost});
    routes.push_back({"/api/libraries/detail-action-order", bind(app, library::handleLibraryDetailActionOrder), kPost});
    routes.push_back({"/api/libraries/detail-action-order/apply-all", bind(app, library::handleLibraryDetailActionOrderApplyAll), kPost});
    routes.push_back({"/api/libraries/quick-actions", bind(app, library::handleLibraryQuickActions), kPost});
    routes.push_back({"/api/library/auto-scan/run", bind(app, library::handleRunLibraryAutoScan), kPost});
    routes.push_back({"/api/libraries/delete", bind(app, library::handleDeleteLibrary), kPost});
    // The person rebuild, pause and resume rows use persons handlers but sit under the
    // /api/libraries path with the other per-library actions.
    routes.push_back({"/api/libraries/rebuild-persons", bind(app, persons::handleRebuildPersons), kPost});
    routes.push_back({"/api/libraries/persons/pause", bind(app, persons::handlePausePersons), kPost});
    routes.push_back({"/api/libraries/persons/resume", bind(app, persons::handleResumePersons), kPost});
    // The /api/persons rows split reads (GET) from edits (POST); merge, rename and cover changes
    // are all POST.
    routes.push_back({"/api/persons/state", bind(app, persons::handlePersonsState), kGet});
    routes.push_back({"/api/persons/search", bind(app, persons::handlePersonSearch), kGet});
    routes.push_back({"/api/persons/detail", bind(app, persons::handlePersonDetail), kGet});
    routes.push_back({"/api/persons/name", bind(app, persons::handlePersonName), kPost});
    routes.push_back({"/api/persons/cover", bind(app, persons::handlePersonCover), kPost});
    routes.push_back({"/api/persons/merge", bind(app, persons::handleMergePersons), kPost});
    // The library thumbnail upload is a POST like the other library settings rows, handled by the
    // library cover upload code.
    routes.push_back({"/api/libraries/thumbnail", bind(app, library::handleLibraryThumbnailUpload), kPost});
    routes.push_back({"/api/libraries/rebuild-name-categories", bind(app, tags::handleRebuildNameCategories), kPost});
    routes.push_back({"/api/videos/detail", bind(app, library::handleVideoDetail), kGet});
    routes.push_back({"/api/videos/persons", bind(app, library::handleVideoPersons), kGet});
    routes.push_back({"/api/videos/name", bind(app, library::handleVideoName), kPost});
    routes.push_back({"/api/videos/like", bind(app, library::handleVideoLike), kPost});
    routes.push_back({"/api/videos/multi-player/join", bind(app, library::handleVideoMultiPlayerJoin), kPost});
    routes.push_back({"/api/videos/cover", bind(app, library::handleVideoCover), kPost});
    // The address of a video never leaves in a Referer, not even on a refusal.
    routes.push_back({"/api/videos/source", bind(app, media::handleVideoSource), kGetHead,
                      {{"Referrer-Policy", "no-referrer"}}});
    // Playback state is read with GET; creating the low-quality playback copy is a separate POST
    // row.
    routes.push_back({"/api/videos/playback/state", bind(app, media::handleVideoPlaybackState), kGet});
    routes.push_back({"/api/videos/playback/low", bind(app, media::handleGenerateLowPlayback), kPost});
    routes.push_back({"/api/assets/state", bind(app, library::handleLibraryAssetsState), kGet});
    // Duplicate detection has a GET state row and a POST row that starts a scan.
    routes.push_back({"/api/duplicate-videos/state", bind(app, scan::handleDuplicateVideoState), kGet});
    routes.push_back({"/api/duplicate-videos/scan", bind(app, scan::handleStartDuplicateVideoScan), kPost});
    routes.push_back({"/api/videos/capture", bind(app, library::handleVideoCapture), kPost});
    // Subtitle rows follow the same split: GET for the state, POST for generating and deleting.
    routes.push_back({"/api/videos/subtitles/state", bind(app, subtitles::handleVideoSubtitleState), kGet});
    routes.push_back({"/api/videos/subtitles/generate", bind(app, subtitles::handleGenerateVideoSubtitles), kPost});
    routes.push_back({"/api/videos/subtitles/delete", bind(app, subtitles::handleDeleteVideoSubtitles), kPost});
    routes.push_back({"/api/videos/gif", bind(app, library::handleVideoGIF), kPost});
    routes.push_back({"/api/videos/clip/state", bind(app, media::handleVideoClipState), kGet});
    routes.push_back({"/api/videos/clip", bind(app, media::handleVideoClip), kPost});
    // Asset deletion sits with the media rows, separate from the capture and GIF rows that create
    // assets.
    routes.push_back({"/api/videos/asset/delete", bind(app, media::handleDeleteVideoAsset), kPost});
    // Merge rows: GET for overall and per-job state, POST for starting, renaming and deleting
    // merged videos.
    routes.push_back({"/api/merge-videos/state", bind(app, media::handleMergeVideosState), kGet});
    routes.push_back({"/api/merge-videos/job-state", bind(app, media::handleMergeVideoJobState), kGet});
    routes.push_back({"/api/merge-videos/merge", bind(app, media::handleStartMergeVideos), kPost});
    routes.push_back({"/api/merge-videos/rename", bind(app, media::handleRenameMergedVideo), kPost});
    routes.push_back({"/api/merge-videos/delete", bind(app, media::handleDeleteMergedVideo), kPost});
    // The playback heartbeat is POST-only, while the history reads that follow are all GET.
    routes.push_back({"/api/videos/playback-heartbeat", bind(app, library::handleVideoPlaybackHeartbeat), kPost});
    routes.push_back({"/api/history/state", bind(app, library::handlePlaybackHistoryState), kGet});
    routes.push_back({"/api/history/daily/state", bind(app, library::handlePlaybackDailyState), kGet});
    routes.push_back({"/api/history/daily/videos", bind(app, library::handlePlaybackDailyVideos), kGet});
    routes.push_back({"/api/multi-player/history/state", bind(app, library::handleMultiPlayerHistoryState), kGet});
    routes.push_back({"/api/liked-videos/state", bind(app, library::handleLikedVideosState), kGet});
    routes.push_back({"/api/recycle-bin/state", bind(app, library::handleRecycleBinState), kGet});
    // Playback cache rows: one GET state read, then POST actions for retry, delete and cancel.
    routes.push_back({"/api/playback-cache/state", bind(app, media::handlePlaybackCacheState), kGet});
    routes.push_back({"/api/playback-cache/retry", bind(app, media::handleRetryPlaybackCache), kPost});
    routes.push_back({"/api/playback-cache/delete", bind(app, media::handleDeletePlaybackCache), kPost});
    routes.push_back({"/api/playback-cache/cancel", bind(app, media::handleCancelPlaybackCache), kPost});
    // Tag and category reads are GET; every tag, tag group and video tag change below is POST.
    routes.push_back({"/api/tags/state", bind(app, tags::handleTagsState), kGet});
    routes.push_back({"/api/categories/state", bind(app, tags::handleCategoriesState), kGet});
    routes.push_back({"/api/categories/videos", bind(app, tags::handleCategoryVideos), kGet});
    routes.push_back({"/api/tag-groups", bind(app, tags::handleTagGroups), kPost});
    routes.push_back({"/api/tag-groups/update", bind(app, tags::handleUpdateTagGroup), kPost});
    routes.push_back({"/api/tag-groups/delete", bind(app, tags::handleDeleteTagGroup), kPost});
    routes.push_back({"/api/tag-groups/reorder", bind(app, tags::handleReorderTagGroups), kPost});
    routes.push_back({"/api/tag-groups/copy", bind(app, tags::handleCopyTagGroup), kPost});
    routes.push_back({"/api/tags", bind(app, tags::handleTags), kPost});
    routes.push_back({"/api/tags/update", bind(app, tags::handleUpdateTag), kPost});
    routes.push_back({"/api/tags/delete", bind(app, tags::handleDeleteTag), kPost});
    routes.push_back({"/api/tags/reorder", bind(app, tags::handleReorderTags), kPost});
    routes.push_back({"/api/video-tags", bind(app, tags::handleVideoTags), kPost});
    routes.push_back({"/api/video-tags/clear", bind(app, tags::handleClearVideoTag), kPost});
    routes.push_back({"/api/subtitles/state", bind(app, subtitles::handleSubtitleLibraryState), kGet});
    // One handler serves the settings read (GET) and the settings write (POST).
    routes.push_back({"/api/settings/state", bind(app, api::handleSettingsState), kGetPost});
    routes.push_back({"/api/scan-jobs", bind(app, scan::handleScanJobs), kGet});
    // Model manager rows: GET for the state, POST for download, retry and cancel.
    routes.push_back({"/api/model-manager/state", bind(app, ai::handleModelManagerState), kGet});
    routes.push_back({"/api/model-manager/download", bind(app, ai::handleModelManagerDownload), kPost});
    routes.push_back({"/api/model-manager/retry", bind(app, ai::handleModelManagerRetry), kPost});
    routes.push_back({"/api/model-manager/cancel", bind(app, ai::handleModelManagerCancel), kPost});
    routes.push_back({"/api/directories", bind(app, scan::handleDirectories), kGet});
    // Picking a directory is POST, while listing directories above is GET.
    routes.push_back({"/api/pick-directory", bind(app, scan::handlePickDirectory), kPost});
    // The prefix is cut off before the file server looks up the path, so "/thumbnails/a/b.jpg" is
    // served from "a/b.jpg" in app.paths.thumbnails, with caching disabled.
    routes.push_back({"/thumbnails/", stripPrefix("/thumbnails/", cacheDisabled(newDirFileServer(app.paths.thumbnails)))});
    // The web client files take every path no earlier row matched, again with caching disabled.
    routes.push_back({"/", cacheDisabled(std::move(webFiles))});
    return routes;
}

std::unique_ptr<http::HttpServer> newHTTPServer(App& app, http::Handler webFiles) {
    // The table is built once, here, and handed to the router; it is not rebuilt later.
    http::Handler router = http::newRouter(buildRouteTable(app, std::move(webFiles)));
    logf("selvane server listening on http://127.0.0.1:{}", app.info.port);
    // The LAN line is skipped when localIPv4 found no address and lanIP is empty.
    if (!app.info.lanIP.empty()) logf("LAN entry available at http://{}:{}", app.info.lanIP, app.info.port);
    logf("library metadata path: {}", app.paths.database);
    // Wrapping order decides the call order: the view-mode redirect runs first, then
    // authentication, then the router.
    http::Handler handler = viewPreferenceMiddleware(app, authMiddleware(app, std::move(router)));
    // Pages relayed through the tunnel come from the central service's origin.
    std::vector<std::string> trusted;
    // A blank central base URL yields an empty origin, and then no extra origin is trusted.
    if (auto center = http::originOf(centerBaseURL()); !center.empty()) trusted.push_back(center);
    // The cross-site guard wraps everything else, so it refuses a cross-site write before the view
    // redirect, the sign-in check or the 405 check run.
    handler = http::crossSiteWritesRefused(std::move(trusted), std::move(handler));
    http::HttpServer::Options opts;
    opts.host = app.info.bindHost;
    opts.port = app.info.port;
    // A client gets five seconds to send its request headers.
    opts.headerTimeout = std::chrono::seconds(5);
    // Before sign-in a body is read ahead only on the public account routes,
    // small and within one ceiling; elsewhere a stalled body holds nothing.
    opts.bodyAccess = [&app](const http::Request& r) { return accounts::bodyAccessOf(app, r); };
    // After a burst of requests the allocator would keep the pages freed in
    // it for the next one, and each pooled connection its full page cache:
    // both go back once the burst is over.
    opts.onLoadIdle = [&app] {
        // app.db can be null, because NewService builds the App empty and only Init fills it, so
        // the check is needed for idle periods before Init.
        if (app.db) app.db->releaseIdleMemory();
        ::malloc_trim(0);
    };
    // The server is returned built but not listening; Service::Start calls listen and start on it.
    return std::make_unique<http::HttpServer>(opts, std::move(handler));
}

}  // namespace selvane::app
