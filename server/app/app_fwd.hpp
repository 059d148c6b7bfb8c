// Forward declarations of the application object, for the handlers of every
// subsystem: they take App& and include app/app.hpp only in their .cpp.
#pragma once

namespace selvane::app {
struct App;
struct ServerInfo;
}  // namespace selvane::app
