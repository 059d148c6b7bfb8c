// Timers, percentiles, a work folder and the sqlite3 tool's timer, shared by
// the benchmark programs.
#pragma once

#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace selvane::bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The value at fraction p of the sorted samples (0.5: the median).
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

[[noreturn]] inline void fatal(std::string_view bench, const Error& e) {
    fmt::print(stderr, "{}: {}\n", bench, e.message());
    exit(1);
}

// A fresh folder under the temporary directory, removed at the end unless
// SELVANE_BENCH_KEEP is set (to look at a fixture afterwards).
struct WorkDir {
    std::filesystem::path path;
    explicit WorkDir(std::string_view prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        path = ::mkdtemp(tmpl.data());
    }
    ~WorkDir() {
        if (const char* keep = std::getenv("SELVANE_BENCH_KEEP"); keep && *keep) {
            std::fprintf(stderr, "kept %s\n", path.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Runs a script through the sqlite3 tool on dbPath and returns the real time
// of each statement its ".timer" reports, in ms; empty when the tool cannot run.
inline std::vector<double> sqliteToolTimes(const std::string& dbPath, const std::filesystem::path& script) {
    std::string cmd = fmt::format("sqlite3 '{}' < '{}' 2>&1", dbPath, script.string());
    std::vector<double> times;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return times;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        double real = 0;
        if (sscanf(line, "Run Time: real %lf", &real) == 1) times.push_back(real * 1000.0);
    }
    pclose(p);
    return times;
}

}  // namespace selvane::bench
