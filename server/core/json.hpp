// JSON encoding for replies and lenient decoding of request bodies.
//
// Replies: field order is insertion order of the boost::json::object; map
// keys must be inserted in ascending byte order by the caller (use
// sortedObject). Encoding escapes < > & U+2028 U+2029 and replaces invalid
// UTF-8 with U+FFFD.
//
// Requests: unknown keys ignored, keys matched without regard to letter case
// (an exact match wins), an absent key or null leaves the value untouched,
// a wrong type is a decode failure.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace selvane {

namespace json = boost::json;

// Compact JSON text without the trailing line feed; nullopt when the value
// holds a non-finite number.
std::optional<std::string> encodeJSON(const json::value& v);

// A time point as its JSON value (RFC 3339 with nanoseconds).
inline json::value timeJSON(const Time& t) { return json::value(t.rfc3339Nano()); }

// Sets key only when the text is non-empty (omit-when-empty).
void putOmitEmpty(json::object& o, std::string_view key, std::string_view value);
void putOmitZero(json::object& o, std::string_view key, int64_t value);
void putOmitZero(json::object& o, std::string_view key, double value);
void putOmitFalse(json::object& o, std::string_view key, bool value);
// A string list: null when absent (nullopt), [] when empty.
json::value stringList(const std::vector<std::string>& items);
// The compact JSON text of a string list, as stored in text columns.
std::string encodeStringList(const std::vector<std::string>& items);
// A map as an object with keys in ascending byte order.
json::object sortedObject(const std::map<std::string, std::string>& m);

// Parses a request body. Errors carry a decoder message such as
// "unexpected end of JSON input"; callers wrap with "invalid JSON: <cause>".
Result<json::value> parseJSON(std::string_view body);

// Lenient field access on a decoded request object.
class JsonFields {
public:
    // Fails unless v is an object ("json: cannot unmarshal array into value of type object").
    static Result<JsonFields> of(const json::value& v);
    explicit JsonFields(const json::object& o) : obj_(&o) {}

    // nullptr when absent or null.
    const json::value* find(std::string_view key) const;

    // Each getter leaves `out` untouched for an absent key or null, and fails on a wrong type.
    Status get(std::string_view key, std::string& out) const;
    Status get(std::string_view key, int64_t& out) const;
    Status get(std::string_view key, int& out) const;
    Status get(std::string_view key, double& out) const;
    Status get(std::string_view key, bool& out) const;
    Status get(std::string_view key, std::vector<std::string>& out) const;
    Status get(std::string_view key, std::vector<int64_t>& out) const;
    // Map of strings; `present` tells whether the key carried an object.
    Status get(std::string_view key, std::map<std::string, std::string>& out, bool* present = nullptr) const;
    Status get(std::string_view key, std::optional<std::string>& out) const;
    Status get(std::string_view key, std::optional<int64_t>& out) const;
    Status get(std::string_view key, std::optional<double>& out) const;
    Status get(std::string_view key, std::optional<bool>& out) const;

private:
    const json::object* obj_;
};

}  // namespace selvane
