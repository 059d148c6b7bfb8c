// The desktop update routes; see desktop_update_routes.hpp.
#include "accounts/desktop_update_routes.hpp"

#include "accounts/desktop_update.hpp"
#include "app/app.hpp"

namespace selvane::accounts {
namespace {

// Built fresh for each reply when the app has no update manager; it carries only supported and
// status, with no version fields.
json::object unsupportedState() {
    json::object o;
    o["supported"] = false;
    o["status"] = "unsupported";
    return o;
}

// Works on a copy so the operation's message fills error only when the state reports none; the
// reply's status becomes the HTTP status.
void writeReply(http::ResponseWriter& w, const DesktopUpdateReply& reply) {
    DesktopUpdateState s = reply.state;
    if (s.error.empty()) s.error = reply.message;
    writeJSON(w, reply.status, s.toJSON());
}

}  // namespace

void handleDesktopUpdateState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // Without a manager, the state route still answers 200, while download and apply answer 409.
    if (!app.desktopUpdate) return writeJSON(w, 200, unsupportedState());
    writeJSON(w, 200, app.desktopUpdate->state(r.ctx).toJSON());
}

void handleDesktopUpdateDownload(app::App& app, http::Request& r, http::ResponseWriter& w) {
    if (!app.desktopUpdate) {
        auto o = unsupportedState();
        // With no manager state to merge into, the message is written straight into error.
        o["error"] = "当前运行模式不支持自动下载";
        return writeJSON(w, 409, o);
    }
    writeReply(w, app.desktopUpdate->startDownload(r.ctx));
}

void handleDesktopUpdateApply(app::App& app, http::Request& r, http::ResponseWriter& w) {
    if (!app.desktopUpdate) {
        auto o = unsupportedState();
        o["error"] = "当前运行模式不支持自动重启更新";
        return writeJSON(w, 409, o);
    }
    writeReply(w, app.desktopUpdate->applyDownloadedUpdate(r.ctx));
}

}  // namespace selvane::accounts
