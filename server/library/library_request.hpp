// What the library routes share: the body of the routes that name a library
// by its path as stored (trimmed, not cleaned), the ownership gate with its
// replies, and a database lease. Each answers the request itself when it
// fails, so a handler only returns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_fwd.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "http/request.hpp"
#include "store/db.hpp"

namespace selvane::library {

// "没有找到对应的视频库": an unknown library or one of another user.
inline constexpr std::string_view kLibraryNotFoundMessage = "没有找到对应的视频库";
// "请先选择视频库": a blank path.
inline constexpr std::string_view kChooseLibraryMessage = "请先选择视频库";

// Reads the JSON body through the 1 MiB limit, hands its fields to decode
// (a decode failure is bad JSON too) and returns the trimmed "path". Answers
// 400 "read request body: <cause>", "invalid JSON: <cause>" or
// "请先选择视频库" and returns nullopt.
std::optional<std::string> readTrimmedLibraryPathBody(http::Request& r, http::ResponseWriter& w,
                                                      const std::function<Status(const JsonFields&)>& decode);

// The request scope's library ownership with its replies: 500 with the lookup error, 400
// "没有找到对应的视频库" when not owned. True when the handler may go on.
bool requireOwnedLibrary(app::App& app, const http::Request& r, http::ResponseWriter& w, std::string_view path);

// The request scope's lease; nullopt after answering 500.
std::optional<store::Conn> leaseConn(app::App& app, const http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::library
