// Client of the central account service: base address checks, the two
// request helpers and the account calls. Every outcome is a status and a
// user-facing message; only failures of this side carry an Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "app/app_fwd.hpp"

namespace selvane::versioninfo {
struct UpgradeInfo;
}

namespace selvane::accounts {
}  // namespace selvane::accounts

namespace selvane::accounts {

inline constexpr std::chrono::seconds kCenterCallTimeout{8};
inline constexpr size_t kCenterAnswerLimit = 1 << 20;
inline constexpr size_t kCenterLogoutAnswerLimit = 4096;

// localhost, ::1 or 127.x.y.z: the hosts plain http may reach.
bool isLoopbackHost(std::string_view host);

// The validated base address in its normal form, or the Chinese message.
Result<std::string> centerAPIBaseURL();

struct CenterAuthResponse {
    bool ok = false;
    bool authenticated = false;
    int64_t userID = 0;
    std::string username;
    std::string centerSessionToken;
    Time centerSessionExpiresAt;
    std::string sessionToken;
    Time sessionExpiresAt;
    std::shared_ptr<const versioninfo::UpgradeInfo> upgradeInfo;
    std::string error;
};

struct CenterCallResult {
    int status = 0;
    std::string message;
    std::optional<Error> err;  // set only for failures of this side (status 500)
};

// Decodes an answer body leniently: fields that are missing or of a wrong
// type stay empty; a body that is not JSON gives an empty answer.
CenterAuthResponse decodeCenterAuthResponse(std::string_view body);

CenterCallResult callCenterAPI(std::string_view nodeID, const Context& ctx, std::string_view path, const json::value& payload,
                               CenterAuthResponse& out);
CenterCallResult callCenterJSONAPI(std::string_view nodeID, const Context& ctx, std::string_view path, const json::value& payload,
                                   json::value* out = nullptr);

std::string normalizeTemporaryLoginUsername(std::string_view name);

struct CenterLoginResult {
    CenterCallResult call;
    CenterAuthResponse answer;
};

CenterLoginResult loginToCenterServer(std::string_view nodeID, const Context& ctx, std::string_view username,
                                      std::string_view password);

struct CenterRegisterResult {
    CenterCallResult call;
    std::string username;
    int64_t userID = 0;
};

CenterRegisterResult registerWithCenter(std::string_view nodeID, const Context& ctx, std::string_view username,
                                        std::string_view password, std::string_view passwordConfirm);
CenterCallResult changePasswordWithCenter(std::string_view nodeID, const Context& ctx, std::string_view username,
                                          std::string_view oldPassword, std::string_view newPassword,
                                          std::string_view newPasswordConfirm);
CenterLoginResult verifyServerSessionWithCenter(std::string_view nodeID, const Context& ctx, std::string_view token);

void notifyCenterServerLogout(const Context& ctx, std::string_view sessionToken, std::string_view nodeID);
void notifyCenterLogout(const Context& ctx, std::string_view centerSessionToken);

// This server's node id for the central service: the identity's id, else
// the data directory's node id file, else "<host>-<port>".
Result<std::string> centerSyncNodeID(const app::ServerInfo& info);

}  // namespace selvane::accounts
