/*
 * Encodes Boost.JSON values to text and reads typed fields out of parsed objects. encodeJSON
 * rejects any non-finite number, then writeValue walks the tree. It writes numbers through
 * formatDouble and strings through writeString, which escapes HTML-sensitive characters and the
 * line separators U+2028 and U+2029. parseJSON turns text into a value, and JsonFields wraps an
 * object and finds keys exactly or case-insensitively. Its get overloads convert one field each,
 * leave the output untouched when the key is missing or null, and fail with "cannot unmarshal"
 * messages on a type mismatch.
 */
#include "core/json.hpp"

#include <cmath>

#include "core/text.hpp"

namespace selvane {
namespace {

// Walks arrays and objects recursively; a single NaN or infinity anywhere makes the whole value
// unencodable.
bool allFinite(const json::value& v) {
    switch (v.kind()) {
        case json::kind::double_: return std::isfinite(v.get_double());
        case json::kind::array:
            for (const auto& e : v.get_array())
                if (!allFinite(e)) return false;
            return true;
        case json::kind::object:
            for (const auto& kv : v.get_object())
                if (!allFinite(kv.value())) return false;
            return true;
        default: return true;
    }
}

// Go writes floats in the shortest form, switching to exponents outside
// [1e-6, 1e21); integral values carry no fraction.
void formatDouble(double d, std::string& out) {
    // Negative zero keeps its sign as "-0".
    if (d == 0) {
        out += std::signbit(d) ? "-0" : "0";
        return;
    }
    double a = std::fabs(d);
    char buf[64];
    // Example: 1e21 round-trips at the first precision. "%.0e" gives "1e+21", which is written as
    // mantissa "1", sign '+' and exponent "21".
    if (a < 1e-6 || a >= 1e21) {
        // Shortest round-trip representation in exponent form, exponent without padding.
        for (int prec = 1; prec <= 17; ++prec) {
            std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
            if (std::strtod(buf, nullptr) == d) break;
        }
        std::string s(buf);
        auto e = s.find('e');
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        char sign = exp[0];
        exp = exp.substr(1);
        while (exp.size() > 2 && exp[0] == '0') exp.erase(0, 1);
        out += mant;
        out += 'e';
        out += sign;
        out += exp;
        return;
    }
    // Raises the %g precision until strtod reads back the same double, which gives the shortest
    // round-trip digits; 0.1, for example, stops at precision 1.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s(buf);
    // %g switches to exponents for large magnitudes and for small ones like 1.5e-5. %.17f then
    // prints "0.00001500000000000", trimmed to "0.000015", and 1e20 becomes
    // "100000000000000000000".
    if (s.find('e') != std::string::npos) {
        // %g chose exponent form; re-render as fixed.
        std::snprintf(buf, sizeof buf, "%.17f", d);
        s = buf;
        // trim to shortest round-trip
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    out += s;
}

void writeString(std::string_view raw, std::string& out) {
    // Escaping runs over the output of sanitizeUTF8, not over the raw bytes.
    std::string s = sanitizeUTF8(raw);
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void writeValue(const json::value& v, std::string& out) {
    switch (v.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        // Integers print exactly through to_string; only doubles go through formatDouble.
        case json::kind::int64: out += std::to_string(v.get_int64()); break;
        case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case json::kind::double_: formatDouble(v.get_double(), out); break;
        case json::kind::string: writeString(v.get_string(), out); break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                writeValue(e, out);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            // Keys are written in the object's stored order, with the same escaping as string
            // values.
            for (const auto& kv : v.get_object()) {
                if (!first) out += ',';
                first = false;
                writeString(kv.key(), out);
                out += ':';
                writeValue(kv.value(), out);
            }
            out += '}';
            break;
        }
    }
}

// Names follow the JSON kind, not the C++ storage: int64, uint64 and double are all "number".
const char* kindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::bool_: return "bool";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "number";
        case json::kind::string: return "string";
        case json::kind::array: return "array";
        case json::kind::object: return "object";
        default: return "null";
    }
}

// Example: a string in field age read as int64 gives "json: cannot unmarshal string into field age
// of type int64".
Error typeError(const json::value& v, std::string_view key, std::string_view want) {
    return Error("json: cannot unmarshal " + std::string(kindName(v)) + " into field " + std::string(key) +
                 " of type " + std::string(want));
}

Result<int64_t> toInt64(const json::value& v, std::string_view key) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
        if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return fail(typeError(v, key, "int64"));
        return static_cast<int64_t>(v.get_uint64());
    }
    if (v.is_double()) {
        double d = v.get_double();
        // A double is accepted only when it is integral and below 9.2e18 in magnitude, which keeps
        // the cast inside int64: 3.0 gives 3, while 3.5 fails.
        if (std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    }
    return fail(typeError(v, key, "int64"));
}

}  // namespace

std::optional<std::string> encodeJSON(const json::value& v) {
    // nullopt means there is a NaN or infinity somewhere, and nothing is written in that case.
    if (!allFinite(v)) return std::nullopt;
    std::string out;
    writeValue(v, out);
    return out;
}

// These put helpers add a key only for non-empty, non-zero or true values, so readers must treat a
// missing key as the zero value.
void putOmitEmpty(json::object& o, std::string_view key, std::string_view value) {
    if (!value.empty()) o[key] = value;
}
void putOmitZero(json::object& o, std::string_view key, int64_t value) {
    if (value != 0) o[key] = value;
}
void putOmitZero(json::object& o, std::string_view key, double value) {
    if (value != 0) o[key] = value;
}
void putOmitFalse(json::object& o, std::string_view key, bool value) {
    if (value) o[key] = true;
}

json::value stringList(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return a;
}

std::string encodeStringList(const std::vector<std::string>& items) {
    // "[]" is the fallback when encoding fails.
    return encodeJSON(stringList(items)).value_or("[]");
}

// std::map iterates its keys in sorted order, so the object, and the text writeValue makes of it,
// lists them sorted.
json::object sortedObject(const std::map<std::string, std::string>& m) {
    json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

Result<json::value> parseJSON(std::string_view body) {
    boost::system::error_code ec;
    json::parse_options opts;
    // Nesting up to 10000 levels is accepted, more than the library's default limit.
    opts.max_depth = 10000;
    json::value v = json::parse(body, ec, {}, opts);
    if (ec) {
        // An empty or whitespace-only body reports "unexpected end of JSON input"; other failures
        // pass on the library's message.
        if (trimView(body).empty()) return fail("unexpected end of JSON input");
        return fail(ec.message());
    }
    return v;
}

// The result refers to v's object, so v must outlive it.
Result<JsonFields> JsonFields::of(const json::value& v) {
    if (!v.is_object()) return fail(Error(std::string("json: cannot unmarshal ") + kindName(v) + " into value of type object"));
    return JsonFields(v.get_object());
}

const json::value* JsonFields::find(std::string_view key) const {
    // Looks for an exact key first, otherwise the first key equal under equalFold in stored order,
    // so "Name" finds "name". A null value counts as missing.
    const json::value* found = nullptr;
    if (auto it = obj_->find(key); it != obj_->end()) {
        found = &it->value();
    } else {
        for (const auto& kv : *obj_) {
            if (equalFold(kv.key(), key)) {
                found = &kv.value();
                break;
            }
        }
    }
    if (found && found->is_null()) return nullptr;
    return found;
}

Status JsonFields::get(std::string_view key, std::string& out) const {
    const auto* v = find(key);
    if (!v) return ok();
    if (!v->is_string()) return fail(typeError(*v, key, "string"));
    out = std::string(v->get_string());
    return ok();
}

Status JsonFields::get(std::string_view key, int64_t& out) const {
    const auto* v = find(key);
    if (!v) return ok();
    auto r = toInt64(*v, key);
    if (!r) return fail(r.error());
    out = *r;
    return ok();
}

Status JsonFields::get(std::string_view key, int& out) const {
    // wide starts as the current value of out, so a missing key leaves out unchanged; a present
    // value must then fit in 32 bits.
    int64_t wide = out;
    if (auto s = get(key, wide); !s) return s;
    if (wide < INT32_MIN || wide > INT32_MAX) return fail(Error("json: cannot unmarshal number into field " + std::string(key) + " of type int"));
    out = static_cast<int>(wide);
    return ok();
}

Status JsonFields::get(std::string_view key, double& out) const {
    const auto* v = find(key);
    if (!v) return ok();
    // Integers are widened to double; uint64 values above 2^53 lose precision.
    if (v->is_double()) out = v->get_double();
    else if (v->is_int64()) out = static_cast<double>(v->get_int64());
    else if (v->is_uint64()) out = static_cast<double>(v->get_uint64());
    else return fail(typeError(*v, key, "float64"));
    return ok();
}

Status JsonFields::get(std::string_view key, bool& out) const {
    const auto* v = find(key);
    if (!v) return ok();
    if (!v->is_bool()) return fail(typeError(*v, key, "bool"));
    out = v->get_bool();
    return ok();
}

Status JsonFields::get(std::string_view key, std::vector<std::string>& out) const {
    const auto* v = find(key);
    if (!v) return ok();
    if (!v->is_array()) return fail(typeError(*v, key, "[]string"));
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
        // A null element becomes an empty string, and out is replaced only after every element
        // converts.
        if (e.is_null()) {
            items.emplace_back();
            continue;
        }
        if (!e.is_string()) return fail(typeError(e, key, "string"));
        items.emplace_back(e.get_string());
    }
    out = std::move(items);
    return ok();
}

Status JsonFields::get(std::string_view key, std::vector<int64_t>& out) const {
    const auto* v = find(key);
    if (!v) return ok();
    if (!v->is_array()) return fail(typeError(*v, key, "[]int64"));
    std::vector<int64_t> items;
    for (const auto& e : v->get_array()) {
        if (e.is_null()) {
            // Null elements become 0.
            items.push_back(0);
            continue;
        }
        auto r = toInt64(e, key);
        if (!r) return fail(r.error());
        items.push_back(*r);
    }
    out = std::move(items);
    return ok();
}

Status JsonFields::get(std::string_view key, std::map<std::string, std::string>& out, bool* present) const {
    const auto* v = find(key);
    // present is reset first, so it reads true only when an object was found and fully converted;
    // null members become "".
    if (present) *present = false;
    if (!v) return ok();
    if (!v->is_object()) return fail(typeError(*v, key, "map[string]string"));
    std::map<std::string, std::string> m;
    for (const auto& kv : v->get_object()) {
        if (kv.value().is_null()) {
            m[std::string(kv.key())] = "";
            continue;
        }
        if (!kv.value().is_string()) return fail(typeError(kv.value(), key, "string"));
        m[std::string(kv.key())] = std::string(kv.value().get_string());
    }
    out = std::move(m);
    if (present) *present = true;
    return ok();
}

Status JsonFields::get(std::string_view key, std::optional<std::string>& out) const {
    // A missing or null key leaves out as it was, usually nullopt; otherwise the plain overload
    // converts the value and the result is wrapped.
    if (!find(key)) return ok();
    std::string s;
    if (auto st = get(key, s); !st) return st;
    out = std::move(s);
    return ok();
}

Status JsonFields::get(std::string_view key, std::optional<int64_t>& out) const {
    if (!find(key)) return ok();
    int64_t n = 0;
    if (auto st = get(key, n); !st) return st;
    out = n;
    return ok();
}

Status JsonFields::get(std::string_view key, std::optional<double>& out) const {
    if (!find(key)) return ok();
    double n = 0;
    if (auto st = get(key, n); !st) return st;
    out = n;
    return ok();
}

Status JsonFields::get(std::string_view key, std::optional<bool>& out) const {
    if (!find(key)) return ok();
    bool b = false;
    if (auto st = get(key, b); !st) return st;
    out = b;
    return ok();
}

}  // namespace selvane
