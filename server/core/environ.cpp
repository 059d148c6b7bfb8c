/*
 * Copies the process environment once, on first use, into a store that is never freed and is
 * guarded by one mutex. Lookups, changes and snapshots all work on that copy rather than the real
 * environment, so setenv calls made after the copy are not seen.
 */
#include "core/environ.hpp"

#include <map>
#include <mutex>

extern char** environ;

namespace selvane {
namespace {

struct EnvStore {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> entries;  // keeps the start-up order
    EnvStore() {
        // Entries without '=' are skipped.
        for (char** e = environ; e && *e; ++e) {
            std::string s(*e);
            auto eq = s.find('=');
            if (eq == std::string::npos) continue;
            entries.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        }
    }
};

EnvStore& store() {
    static EnvStore* s = new EnvStore();
    return *s;
}

}  // namespace

std::optional<std::string> envLookup(std::string_view name) {
    auto& s = store();
    std::lock_guard lk(s.mu);
    // Linear search where the first match wins, so a name present twice at start-up reads its
    // first value.
    for (auto& [k, v] : s.entries)
        if (k == name) return v;
    return std::nullopt;
}

std::string envGet(std::string_view name) { return envLookup(name).value_or(""); }

void envSet(std::string_view name, std::string_view value) {
    auto& s = store();
    std::lock_guard lk(s.mu);
    for (auto& [k, v] : s.entries) {
        if (k == name) {
            v = value;
            return;
        }
    }
    // New names are appended, so a snapshot lists start-up entries first, then later additions in
    // order.
    s.entries.emplace_back(name, value);
}

void envUnset(std::string_view name) {
    auto& s = store();
    std::lock_guard lk(s.mu);
    // Removes every entry of that name, duplicates included.
    std::erase_if(s.entries, [&](auto& kv) { return kv.first == name; });
}

std::vector<std::string> envSnapshot() {
    auto& s = store();
    std::lock_guard lk(s.mu);
    std::vector<std::string> out;
    out.reserve(s.entries.size());
    for (auto& [k, v] : s.entries) out.push_back(k + "=" + v);
    return out;
}

}  // namespace selvane
