/*
 * Converts between Time's Unix seconds plus nanoseconds and RFC 3339 text using proleptic
 * Gregorian day arithmetic instead of the C library, so dates before 1970 and the zero time in
 * year 1 work the same as recent ones. The constructors normalize nanoseconds into 0..999999999
 * with floor division, so negative inputs borrow from the seconds. formatTime applies the stored
 * offset before splitting the value into date and clock. parse checks fixed character positions,
 * subtracts the zone offset to get the instant, and keeps the offset for later output.
 */
#include "core/time.hpp"

#include <ctime>
#include <limits>

namespace selvane {
namespace {

// Howard Hinnant's civil calendar conversions.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts January and February as months 13 and 14 of the previous year, so the leap day falls
    // at the end of the year; 2024-02-10 is computed with y=2023.
    y -= m <= 2;
    // The subtraction makes the division round down for negative years, which keeps yoe within
    // 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of year counted from March 1: March 1 gives 0, January 1 (index 10) gives (1530+2)/5 =
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. Trace for 1970-01-01:
    // y=1969, era=4, yoe=369, doe=135080, 4*146097+135080 = 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Inverse of daysFromCivil: shifts to the March-based count and splits it into 400-year eras.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year of era 0..399; the three divisions cancel the 4-, 100- and 400-year leap corrections.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the following civil year.
    y += m <= 2;
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1, not 0, so one second before the
// epoch falls on 1969-12-31.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n ASCII digits starting at pos. Fails on short text or any non-digit, and leaves
// out untouched on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

unsigned daysIn(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule. m must already be 1..12, which parse checks before calling.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

std::string formatTime(const Time& t, bool withFraction) {
    // The offset is applied first, so the date and clock show the zone's wall time.
    int64_t local = t.unix() + t.offsetSeconds();
    int64_t days = floorDiv(local, 86400);
    // Because days is floored, secs stays within 0..86399 even for negative times.
    int64_t secs = local - days * 86400;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                          static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    std::string out(buf, static_cast<size_t>(n));
    // A fraction appears only when it is nonzero, without trailing zeros: 500000000 nanos prints
    // ".5".
    if (withFraction && t.nanos() != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09d", t.nanos());
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    // A zero offset prints "Z". Any other offset prints ±hh:mm, and leftover seconds of the offset
    // are dropped.
    if (t.offsetSeconds() == 0) {
        out += 'Z';
    } else {
        int off = t.offsetSeconds();
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
        out += buf;
    }
    return out;
}

}  // namespace

Time Time::now() { return fromSystem(std::chrono::system_clock::now()); }

Time Time::fromUnix(int64_t sec, int32_t nsec) {
    Time t;
    // Carries whole seconds out of nsec: fromUnix(10, -1) gives sec 9, nsec 999999999.
    sec += floorDiv(nsec, 1000000000);
    nsec = static_cast<int32_t>(nsec - floorDiv(nsec, 1000000000) * 1000000000);
    t.sec_ = sec;
    t.nsec_ = nsec;
    return t;
}

Time Time::fromUnixNanos(int64_t ns) {
    return fromUnix(floorDiv(ns, 1000000000), static_cast<int32_t>(ns - floorDiv(ns, 1000000000) * 1000000000));
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return fromUnixNanos(ns);
}

int64_t Time::unixMillis() const { return sec_ * 1000 + nsec_ / 1000000; }

int64_t Time::unixNanos() const {
    // One second of headroom keeps sec_ * 1e9 + nsec_ from overflowing. Values outside that range
    // clamp to the int64 limits.
    constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
    if (sec_ > kMaxSec) return std::numeric_limits<int64_t>::max();
    if (sec_ < -kMaxSec) return std::numeric_limits<int64_t>::min();
    return sec_ * 1000000000 + nsec_;
}

Time Time::local() const {
    Time t = *this;
    time_t s = static_cast<time_t>(sec_);
    struct tm tmv {};
    // Only the offset changes, so the instant is the same. If the conversion fails, the original
    // offset is kept.
    if (localtime_r(&s, &tmv)) t.offset_ = static_cast<int32_t>(tmv.tm_gmtoff);
    return t;
}

Time Time::add(std::chrono::nanoseconds d) const {
    int64_t n = d.count();
    // Splits d into whole seconds and a nonnegative remainder. fromUnix then carries any
    // nanosecond sum of 1e9 or more into the seconds.
    Time t = fromUnix(sec_ + floorDiv(n, 1000000000), nsec_ + static_cast<int32_t>(n - floorDiv(n, 1000000000) * 1000000000));
    t.offset_ = offset_;
    return t;
}

std::chrono::nanoseconds Time::sub(const Time& other) const {
    return std::chrono::seconds(sec_ - other.sec_) + std::chrono::nanoseconds(nsec_ - other.nsec_);
}

std::string Time::rfc3339Nano() const { return formatTime(*this, true); }
std::string Time::rfc3339() const { return formatTime(*this, false); }

std::string Time::localDateKey() const {
    Time l = local();
    // The date is the part before 'T' of the local RFC 3339 text.
    return l.rfc3339().substr(0, l.rfc3339().find('T'));
}

std::optional<Time> Time::parse(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The size check comes before s[4] is read and guarantees 19 date-time characters plus at
    // least one zone character.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
        return std::nullopt;
    }
    // Day limits follow the month and leap year. A second value of 60 is rejected.
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysIn(y, static_cast<unsigned>(mo)) || h > 23 ||
        mi > 59 || se > 59) {
        return std::nullopt;
    }
    size_t pos = 19;
    int32_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Only the first nine fraction digits count; any further digits are consumed and
            // ignored.
            if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
            ++pos;
        }
        size_t n = pos - start;
        if (n == 0) return std::nullopt;
        // Scales to nanoseconds: ".5" becomes 5 * 10^8 = 500000000.
        for (size_t i = n; i < 9; ++i) frac *= 10;
        nsec = static_cast<int32_t>(frac);
    }
    // A zone designator is required; text ending after the time or the fraction fails.
    if (pos >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        // The offset must be exactly ±hh:mm. The pos+3 check guards the read of s[pos+3].
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // Subtracting the offset gives the instant: "2024-01-01T01:00:00+01:00" equals midnight UTC.
    Time t = fromUnix(days * 86400 + h * 3600 + mi * 60 + se - offset, nsec);
    // The parsed offset is kept so that output shows the same zone.
    t.offset_ = offset;
    return t;
}

Time Time::parseOrZero(std::string_view text) {
    // Stored text that is empty or malformed becomes the zero time rather than an error.
    auto t = parse(text);
    return t ? *t : Time();
}

}  // namespace selvane
