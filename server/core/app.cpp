/*
 * Serializes the server description to JSON under client field names, and closes the application's
 * database when one is open.
 */
#include "core/app.hpp"

namespace selvane {

json::value ServerInfo::toJSON() const {
    json::object o;
    o["hostname"] = hostname;
    o["bindHost"] = bindHost;
    o["port"] = port;
    o["lanIp"] = lanIP;
    o["startedAt"] = timeJSON(startedAt);
    o["dataDir"] = dataDir;
    o["centerNodeId"] = centerNodeID;
    return o;
}

void App::close() {
    if (db) db->close();
}

}  // namespace selvane
