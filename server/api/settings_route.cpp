/*
 * Serves the session user's player shortcut bindings. GET loads them; POST decodes an optional
 * replacement and hands it to the store. Both reply with the set the store returns, as a
 * "playerShortcutBindings" object.
 */
#include "api/settings_route.hpp"

#include "app/app.hpp"
#include "api/request_scope.hpp"
#include "core/text.hpp"
#include "store/settings_store.hpp"

namespace selvane::api {

namespace {

json::value settingsStateResponse(const store::PlayerShortcutBindings& bindings) {
    json::object o;
    o["playerShortcutBindings"] = sortedObject({bindings.begin(), bindings.end()});
    return o;
}

}  // namespace

void handleSettingsState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // Every method other than POST is answered as a read.
    if (r.method == "POST") return handleUpdateSettingsState(app, r, w);
    handleGetSettingsState(app, r, w);
}

void handleGetSettingsState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    RequestScope scope(app, r);
    auto c = scope.lease();
    if (!c) return writeError(w, 500, c.error());
    auto bindings = store::loadPlayerShortcutBindingsForUser(*c, scope.userID());
    if (!bindings) return writeError(w, 500, bindings.error());
    writeJSON(w, 200, settingsStateResponse(*bindings));
}

void handleUpdateSettingsState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (!body) return writeError(w, 400, wrap("read request body", body.error()));

    // Stays empty for a blank body and for a body without the key, while
    // {"playerShortcutBindings":{}} gives an empty map, so the store receives different values for
    // the two.
    std::optional<std::map<std::string, std::string>> requested;
    if (!isBlank(*body)) {
        auto decoded = parseJSON(*body);
        if (!decoded) return writeError(w, 400, wrap("invalid JSON", decoded.error()));
        auto fields = JsonFields::of(*decoded);
        if (!fields) return writeError(w, 400, wrap("invalid JSON", fields.error()));
        std::map<std::string, std::string> m;
        bool present = false;
        // present reports whether the key appeared; a failing status from get answers 400.
        if (auto s = fields->get("playerShortcutBindings", m, &present); !s)
            return writeError(w, 400, wrap("invalid JSON", s.error()));
        if (present) requested = std::move(m);
    }

    // The body is parsed before any lease is taken, so a malformed request never takes a
    // connection.
    RequestScope scope(app, r);
    int64_t userID = scope.userID();
    Time now = Time::now();
    auto c = scope.lease();
    if (!c) return writeError(w, 500, c.error());
    auto stored = store::setPlayerShortcutBindingsForUser(*c, userID, requested, now);
    if (!stored) return writeError(w, 500, stored.error());
    // The reply shows what the store kept, not what the request sent.
    writeJSON(w, 200, settingsStateResponse(*stored));
}

}  // namespace selvane::api
