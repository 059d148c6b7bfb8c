// The route table and the server built around it.
#include "app/route_table.hpp"
#include "accounts/account_routes.hpp"
#include "accounts/desktop_update_routes.hpp"
#include "accounts/request_user.hpp"
#include "app/app.hpp"
#include "app/info_routes.hpp"
#include "runtimeenv/state_route.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "core/log.hpp"
#include "app/middleware.hpp"
#include "api/settings_route.hpp"
#include "scan/directories_routes.hpp"

namespace selvane::app {

using accounts::authMiddleware;
using http::cacheDisabled;
using http::newDirFileServer;
using http::stripPrefix;
namespace {

// Binds an operation of the application object as a handler.
template <class Fn>
http::Handler bind(App& app, Fn fn) {
    return [&app, fn](http::Request& r, http::ResponseWriter& w) { fn(app, r, w); };
}

}  // namespace

// The one route table, in registration order. Each subsystem adds the rows
// of the handlers it builds, at their place in this order:
//   /healthz
//   /api/login, /api/register, /api/logout, /api/session,
//   /api/session/restore, /api/desktop-update/{state,download,apply},
//   /api/change-password                                  (accounts)
//   /api/ffmpeg-runtime/state                             (runtime)
//   /login.html, /register.html (inside cacheDisabled)    (web client)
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
    std::vector<http::Route> routes;
    routes.push_back({"/healthz", bind(app, handleHealthz)});
    routes.push_back({"/api/login", bind(app, accounts::handleLogin)});
    routes.push_back({"/api/register", bind(app, accounts::handleRegister)});
    routes.push_back({"/api/logout", bind(app, accounts::handleLogout)});
    routes.push_back({"/api/session", bind(app, accounts::handleSession)});
    routes.push_back({"/api/session/restore", bind(app, accounts::handleRestoreSession)});
    routes.push_back({"/api/desktop-update/state", bind(app, accounts::handleDesktopUpdateState)});
    routes.push_back({"/api/desktop-update/download", bind(app, accounts::handleDesktopUpdateDownload)});
    routes.push_back({"/api/desktop-update/apply", bind(app, accounts::handleDesktopUpdateApply)});
    routes.push_back({"/api/change-password", bind(app, accounts::handleChangePassword)});
    routes.push_back({"/api/ffmpeg-runtime/state", bind(app, runtimeenv::handleFFmpegRuntimeState)});
    routes.push_back({"/api/info", bind(app, handleInfo)});
    routes.push_back({"/api/settings/state", bind(app, api::handleSettingsState)});
    routes.push_back({"/api/directories", bind(app, scan::handleDirectories)});
    routes.push_back({"/api/pick-directory", bind(app, scan::handlePickDirectory)});
    routes.push_back({"/thumbnails/", stripPrefix("/thumbnails/", cacheDisabled(newDirFileServer(app.paths.thumbnails)))});
    routes.push_back({"/", cacheDisabled(std::move(webFiles))});
    return routes;
}

std::unique_ptr<http::HttpServer> newHTTPServer(App& app, http::Handler webFiles) {
    http::Handler router = http::newRouter(buildRouteTable(app, std::move(webFiles)));
    logf("selvane server listening on http://127.0.0.1:{}", app.info.port);
    if (!app.info.lanIP.empty()) logf("LAN entry available at http://{}:{}", app.info.lanIP, app.info.port);
    logf("library metadata path: {}", app.paths.database);
    http::Handler handler = viewPreferenceMiddleware(app, authMiddleware(app, std::move(router)));
    http::HttpServer::Options opts;
    opts.host = app.info.bindHost;
    opts.port = app.info.port;
    opts.headerTimeout = std::chrono::seconds(5);
    // Bodies of requests that have not passed authentication are not read
    // ahead: a stalled body then holds no memory.
    opts.readAheadAllowed = [&app](const http::Request& r) { return accounts::mayReadBodyAhead(app, r); };
    return std::make_unique<http::HttpServer>(opts, std::move(handler));
}

}  // namespace selvane::app
