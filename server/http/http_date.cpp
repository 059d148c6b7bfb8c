// HTTP dates, written in IMF-fixdate and read in the three forms HTTP/1.1
// allows (IMF-fixdate, the obsolete RFC 850 form and asctime), always GMT.
#include "http/http_date.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace selvane::http {
namespace {

// Month abbreviations indexed by tm_mon, so 0 is "Jan". parseHTTPDate takes a month's number from
// its position here, so the list must stay in calendar order.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Weekday names indexed by tm_wday, where 0 is Sunday.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

std::string httpDate(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    // gmtime_r breaks the time down in UTC, so the text is GMT whatever the local zone is. For
    // example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Both cache variables are thread_local, so no lock is needed. The text is reformatted only when
// time() reaches a new second. The returned reference is overwritten by this thread's next call in
// a later second.
const std::string& currentHTTPDate() {
    thread_local time_t sec = 0;
    thread_local std::string text;
    time_t now = ::time(nullptr);
    if (now != sec) {
        sec = now;
        text = httpDate(now);
    }
    return text;
}

// The three sscanf patterns are tried in order: IMF-fixdate, then RFC 850, then asctime. In each
// one, %n records how many characters were used, so trailing text makes that form fail. The
// weekday is read but never checked against the date.
std::optional<int64_t> parseHTTPDate(std::string_view text) {
    std::string s(text);
    char wd[16] = {}, mon[4] = {}, zone[4] = {};
    int d = 0, y = 0, H = 0, M = 0, S = 0, used = 0;
    bool okParse = false;
    if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wd, &d, mon, &y, &H, &M, &S,
                    zone, &used) == 8 &&
        used == static_cast<int>(s.size()) && std::strcmp(zone, "GMT") == 0) {
        okParse = true;
    } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wd, &d, mon, &y, &H,
                           &M, &S, zone, &used) == 8 &&
               used == static_cast<int>(s.size()) && std::strcmp(zone, "GMT") == 0) {
        // Two-digit RFC 850 years pivot at 69. For example, "06" becomes 2006 and "94" becomes
        // 1994.
        y += y >= 69 ? 1900 : 2000;
        okParse = true;
    } else if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon, &d, &H, &M, &S, &y,
                           &used) == 7 &&
               used == static_cast<int>(s.size())) {
        okParse = true;
    }
    if (!okParse) return std::nullopt;
    int m = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(mon, kMonths[i]) == 0) m = i;
    // The day is bounded only by 31, not by the month's length. A second of 60 is accepted for a
    // leap second.
    if (m < 0 || d < 1 || d > 31 || H > 23 || M > 59 || S > 60) return std::nullopt;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m;
    tm.tm_mday = d;
    tm.tm_hour = H;
    tm.tm_min = M;
    tm.tm_sec = S;
    // timegm reads the fields as UTC, which mirrors the GMT formatting in httpDate.
    return static_cast<int64_t>(timegm(&tm));
}

}  // namespace selvane::http
