// A wall-clock time that can hold the zero time (0001-01-01T00:00:00Z) and
// nanoseconds, with RFC 3339 text in and out.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvane {

class Time {
public:
    Time() = default;  // the zero time

    static Time now();  // UTC
    static Time fromUnix(int64_t sec, int32_t nsec = 0);
    static Time fromUnixNanos(int64_t ns);
    static Time fromSystem(std::chrono::system_clock::time_point tp);

    bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
    int64_t unix() const { return sec_; }
    int32_t nanos() const { return nsec_; }
    int64_t unixMillis() const;
    int64_t unixNanos() const;  // saturates outside 1677..2262
    int offsetSeconds() const { return offset_; }

    Time utc() const { Time t = *this; t.offset_ = 0; return t; }
    // The same instant shown in the machine's local zone.
    Time local() const;
    Time add(std::chrono::nanoseconds d) const;
    std::chrono::nanoseconds sub(const Time& other) const;
    bool before(const Time& o) const { return *this < o; }
    bool after(const Time& o) const { return *this > o; }

    // RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for UTC.
    std::string rfc3339Nano() const;
    // RFC 3339 without fraction.
    std::string rfc3339() const;
    // Local calendar date "YYYY-MM-DD" of this instant.
    std::string localDateKey() const;

    // Accepts RFC 3339 with or without a fraction; nullopt when it does not parse.
    static std::optional<Time> parse(std::string_view text);
    // Stored times: an unparsable text reads as the zero time.
    static Time parseOrZero(std::string_view text);

    friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
    friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
        if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
        return a.nsec_ <=> b.nsec_;
    }

    static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

private:
    int64_t sec_ = kZeroUnix;  // seconds since the Unix epoch
    int32_t nsec_ = 0;
    int32_t offset_ = 0;  // zone offset used for text output
};

}  // namespace selvane
