/*
 * Exercises the small core helpers: time parsing and formatting, JSON encoding and lenient field
 * reads, wrapped errors, contexts with their cancels and done callbacks, and text utilities. The
 * zone test changes the process-wide TZ and restores it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

using namespace selvane;

TEST(Time, ZeroAndRoundTrip) {
    EXPECT_TRUE(Time().isZero());
    EXPECT_EQ(Time().rfc3339Nano(), "0001-01-01T00:00:00Z");
    struct Case { const char* in; const char* out; };
    // Trailing zeros of the fraction are dropped (".500" prints as ".5"), and a numeric offset is
    // kept rather than turned into Z.
    for (auto c : {Case{"2024-02-29T10:11:12.500Z", "2024-02-29T10:11:12.5Z"},
                   Case{"2024-01-01T08:00:00+08:00", "2024-01-01T08:00:00+08:00"},
                   Case{"2024-01-01T00:00:00.123456789Z", "2024-01-01T00:00:00.123456789Z"}}) {
        auto t = Time::parse(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(t->rfc3339Nano(), c.out);
    }
    EXPECT_EQ(Time::parse("2024-01-01T08:00:00+08:00")->utc().rfc3339Nano(), "2024-01-01T00:00:00Z");
    // Refused are an empty text, month 13, February 29 of the non-leap 2023, and a space instead
    // of T; parseOrZero turns each into the zero time.
    for (auto bad : {"", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01 00:00:00", "garbage"}) {
        EXPECT_FALSE(Time::parse(bad)) << bad;
        EXPECT_TRUE(Time::parseOrZero(bad).isZero());
    }
}

// The date key follows the process's zone, not UTC: each case falls on a
// different UTC date. POSIX zone strings need no zone database; the previous
// TZ is put back afterwards.
TEST(Time, LocalDateKeyFollowsTheLocalZone) {
    const char* before = std::getenv("TZ");
    // The value is copied because the pointer getenv returned may not survive the setenv below.
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // POSIX TZ offsets carry the opposite sign: CST-8 is eight hours ahead, so 22:13:20Z is
    // 06:13:20 on the 15th; EST+5 is five behind, so 01:00Z is 20:00 on the 14th.
    struct Case { const char* tz; int64_t unix; const char* key; } cases[] = {
        {"CST-8", 1700000000, "2023-11-15"},  // 2023-11-14T22:13:20Z
        {"EST+5", 1700010000, "2023-11-14"},  // 2023-11-15T01:00:00Z
    };
    for (auto cs : cases) {
        ::setenv("TZ", cs.tz, 1);
        ::tzset();
        EXPECT_EQ(Time::fromUnix(cs.unix).localDateKey(), cs.key) << cs.tz;
    }
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(JSON, EscapesAndNonFinite) {
    json::object o;
    o["error"] = "<b>&";
    o["message"] = std::string("a\xff") + "\xe2\x80\xa8";
    EXPECT_EQ(*encodeJSON(o), "{\"error\":\"\\u003cb\\u003e\\u0026\",\"message\":\"a\xef\xbf\xbd\\u2028\"}");
    // The replacement character is written as UTF-8, not escaped.
    EXPECT_NE(encodeJSON(json::value("\xff"))->find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_FALSE(encodeJSON(json::value(std::nan(""))));
    EXPECT_EQ(*encodeJSON(json::value(1.5)), "1.5");
    EXPECT_EQ(*encodeJSON(json::value(3.0)), "3");
    // Whole doubles lose their fraction, while 1e21 is written in exponent form.
    EXPECT_EQ(*encodeJSON(json::value(1e21)), "1e+21");
}


TEST(JSON, LenientFields) {
    auto v = parseJSON(R"({"Name":"x","count":3,"flag":null,"list":["a"]})");
    ASSERT_TRUE(v);
    auto f = JsonFields::of(*v);
    ASSERT_TRUE(f);
    std::string name;
    int64_t count = 0;
    bool flag = true;
    std::vector<std::string> list;
    // Keys match regardless of case: "name" finds "Name" and "COUNT" finds "count".
    EXPECT_TRUE(f->get("name", name));
    EXPECT_TRUE(f->get("COUNT", count));
    EXPECT_TRUE(f->get("flag", flag));
    EXPECT_TRUE(f->get("list", list));
    EXPECT_EQ(name, "x");
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(flag);  // null leaves the value alone
    EXPECT_EQ(list, std::vector<std::string>{"a"});
    // A type mismatch returns false; a JSON array yields no JsonFields, and an empty text does not
    // parse.
    EXPECT_FALSE(f->get("count", name));  // wrong type
    EXPECT_FALSE(JsonFields::of(*parseJSON("[]")));
    EXPECT_FALSE(parseJSON(""));
}


TEST(Error, WrapKeepsCause) {
    // wrap puts its text and ": " before the cause's message, while is() still matches the cause's
    // kind and the SQLite code passes through.
    Error e = wrap("listen on 0.0.0.0:1", errAddressInUse());
    EXPECT_EQ(e.message(), "listen on 0.0.0.0:1: selvane address already in use");
    EXPECT_TRUE(e.is(kErrAddressInUse));
    EXPECT_FALSE(e.is(kErrCanceled));
    EXPECT_EQ(wrap("x", Error("y").setSqliteCode(517)).sqliteCode(), 517);
    Error missing = sysError("open folder", ENOENT);
    EXPECT_EQ(missing.message(), "open folder: no such file or directory");
    EXPECT_TRUE(missing.is(kErrNotExist));
    EXPECT_EQ(missing.sysErrno(), ENOENT);
}

TEST(Context, CancelPropagatesAndDeadlineFires) {
    auto [parent, cancel] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withTimeout(parent, std::chrono::hours(1));
    EXPECT_FALSE(child.done());
    cancel();
    // The child still has an hour left, but cancelling the parent ends it at once with the
    // canceled error, not a deadline.
    EXPECT_TRUE(child.waitFor(std::chrono::seconds(1)));
    EXPECT_EQ(child.err()->message(), "context canceled");

    auto [timed, c2] = Context::withTimeout(Context::background(), std::chrono::milliseconds(20));
    EXPECT_TRUE(timed.waitFor(std::chrono::seconds(2)));
    EXPECT_TRUE(timed.err()->is(kErrDeadlineExceeded));
    cancelChild();
    c2();
}

// What a callback uses may be freed once its removal returns: the removal
// waits for the callback if it is running, and one removed before its turn
// never runs.
TEST(Context, RemovingACallbackWaitsForItAndStopsItsTurn) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::promise<void> started, release;
    std::atomic<bool> firstDone{false}, secondRan{false};
    uint64_t first = ctx.onDone([&] {
        started.set_value();
        release.get_future().wait();
        firstDone = true;
    });
    uint64_t second = ctx.onDone([&] { secondRan = true; });
    std::thread ending([&, cancel = cancel] { cancel(); });
    // From here the ending thread is inside the first callback, blocked on release, while the
    // removals happen.
    started.get_future().wait();

    ctx.removeOnDone(second);  // not running: returns at once
    std::atomic<bool> removed{false};
    bool doneWhenRemoved = false;
    std::thread remover([&] {
        ctx.removeOnDone(first);
        doneWhenRemoved = firstDone;
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After 50 ms the remover must still be blocked, as the first callback has not been released.
    EXPECT_FALSE(removed.load());
    release.set_value();
    remover.join();
    ending.join();
    // The remover read firstDone only after its removal returned, so true shows the removal waited
    // for the callback's body.
    EXPECT_TRUE(doneWhenRemoved);
    EXPECT_FALSE(secondRan.load());

    // A callback may remove itself.
    auto [other, cancelOther] = Context::withCancel(Context::background());
    uint64_t self = 0;
    bool ran = false;
    self = other.onDone([&] {
        // Removing itself from inside its own run returns rather than waiting on itself; ran being
        // set once cancel returns shows it.
        other.removeOnDone(self);
        ran = true;
    });
    cancelOther();
    EXPECT_TRUE(ran);
}

TEST(Context, ScopedCancelRunsOnceWhenItsScopeEnds) {
    auto [parent, cancelParent] = scoped(Context::withCancel(Context::background()));
    Context kept;
    {
        auto [child, cancel] = scoped(Context::withTimeout(parent, std::chrono::hours(1)));
        // The copy outlives the scope, so it shows the scoped cancel ran when the binding went,
        // while the parent stays live.
        kept = child;
        EXPECT_FALSE(kept.done());
    }
    EXPECT_TRUE(kept.done());
    EXPECT_EQ(kept.err()->message(), "context canceled");
    EXPECT_FALSE(parent.done());

    int runs = 0;
    {
        ScopedCancel early([&] { ++runs; });
        early();  // cancelled by hand before the scope ends
        ScopedCancel moved(std::move(early));
    }
    // One run in all: the call by hand, and neither the moved-from nor the moved-to guard runs it
    // again at scope end.
    EXPECT_EQ(runs, 1);
    ScopedCancel replaced([&] { ++runs; });
    replaced = ScopedCancel([&] { runs += 10; });  // the old one runs now
    // Assignment ran the old cancel (runs is 2); the new one adds 10 only when replaced goes at
    // the end of the test.
    EXPECT_EQ(runs, 2);
}

TEST(Text, TrimAndQuote) {
    // Besides spaces, tab and newline, trim also drops the leading three-byte sequence.
    EXPECT_EQ(trim("\xe3\x80\x80 a b\t\n"), "a b");
    EXPECT_EQ(quoteGoList({"-c", "print(1)\nx", "a\"b"}), R"(["-c" "print(1)\nx" "a\"b"])");
    EXPECT_EQ(parseInt64("+3"), 3);
    // Exponent forms are refused, and 2^63 overflows int64 and is refused, while INT64_MIN itself
    // parses.
    EXPECT_FALSE(parseInt64("1e3"));
    EXPECT_FALSE(parseInt64("9223372036854775808"));
    EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(hexEncode(std::string_view("\x00\x9f\xff", 3)), "009fff");
}
