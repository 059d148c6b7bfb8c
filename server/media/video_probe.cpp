// FFprobe runs and their value rules; see video_probe.hpp.
#include "media/video_probe.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace selvane::media {

namespace {

// A missing or null key reads as an empty string. Any other non-string, such as a numeric
// duration, fails the whole parse.
Result<std::string> textField(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::string();
    if (!it->value().is_string()) return fail(fmt::format("json: field {} is not a string", key));
    return std::string(it->value().get_string());
}

// A missing or null key reads as 0. A floating value such as 1.5 is an error, not a truncation.
Result<int64_t> intField(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return int64_t{0};
    const auto& v = it->value();
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
    return fail(fmt::format("json: field {} is not an integer", key));
}

// The text from its first non-blank character, as a formatted scan sees it.
std::string leadingTrimmed(std::string_view text) {
    // strtod and strtoll skip leading space on their own. The trimmed text is used for the empty
    // check and for the quoted error text.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return std::string(text.substr(i));
}

}  // namespace

// "-v error" limits ffprobe's log to errors. The entries ask only for format duration and bit
// rate, a few per-stream fields and the attached_pic disposition. "-of json" gives the form
// parseProbeOutput reads. The path is its own argument element.
std::vector<std::string> probeFormatArgs(const std::string& videoPath) {
    return {"-v", "error", "-show_entries",
            "format=duration,bit_rate:stream=index,codec_type,codec_name,codec_tag_string,width,height:"
            "stream_disposition=attached_pic",
            "-of", "json", videoPath};
}

// A missing or null "format" or "streams" keeps the defaults, so "{}" parses to an empty
// ProbeFormat. A present field of the wrong type fails the whole parse instead of skipping that
// stream. A disposition that is not an object is ignored, leaving attachedPic false.
Result<ProbeFormat> parseProbeOutput(std::string_view output) {
    auto v = parseJSON(output);
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail("json: ffprobe output is not an object");
    ProbeFormat out;
    const auto& root = v->get_object();
    if (auto it = root.find("format"); it != root.end() && !it->value().is_null()) {
        if (!it->value().is_object()) return fail("json: format is not an object");
        const auto& f = it->value().get_object();
        auto d = textField(f, "duration");
        if (!d) return fail(d.error());
        auto b = textField(f, "bit_rate");
        if (!b) return fail(b.error());
        out.duration = *d;
        out.bitRate = *b;
    }
    if (auto it = root.find("streams"); it != root.end() && !it->value().is_null()) {
        if (!it->value().is_array()) return fail("json: streams is not an array");
        for (const auto& sv : it->value().get_array()) {
            if (!sv.is_object()) return fail("json: stream is not an object");
            const auto& s = sv.get_object();
            ProbeStream st;
            auto type = textField(s, "codec_type");
            if (!type) return fail(type.error());
            auto name = textField(s, "codec_name");
            if (!name) return fail(name.error());
            auto tag = textField(s, "codec_tag_string");
            if (!tag) return fail(tag.error());
            auto w = intField(s, "width");
            if (!w) return fail(w.error());
            auto h = intField(s, "height");
            if (!h) return fail(h.error());
            auto index = intField(s, "index");
            if (!index) return fail(index.error());
            int64_t attached = 0;
            if (auto d = s.find("disposition"); d != s.end() && d->value().is_object()) {
                auto a = intField(d->value().get_object(), "attached_pic");
                if (!a) return fail(a.error());
                attached = *a;
            }
            st.index = *index;
            st.attachedPic = attached != 0;
            st.codecType = *type;
            st.codecName = *name;
            st.codecTagString = *tag;
            st.width = *w;
            st.height = *h;
            out.streams.push_back(std::move(st));
        }
    }
    return out;
}

// stderr is discarded, so a failed run's error carries no ffprobe text. When the context has an
// error, such as a cancellation, that error is returned unwrapped in place of the run failure.
Result<ProbeFormat> probeFormat(const Context& ctx, const std::string& ffprobe, const std::string& videoPath) {
    Command cmd = newBackgroundCommandContext(ctx, ffprobe, probeFormatArgs(videoPath));
    cmd.stdoutMode = Command::Output::Capture;
    cmd.stderrMode = Command::Output::Discard;
    if (auto st = cmd.run(); !st) {
        if (auto e = ctx.err()) return fail(*e);
        return fail(wrap(fmt::format("run ffprobe path={} bin={}", videoPath, ffprobe), st.error()));
    }
    auto parsed = parseProbeOutput(cmd.stdoutText());
    if (!parsed) return fail(wrap(fmt::format("parse ffprobe output path={} bin={}", videoPath, ffprobe), parsed.error()));
    return parsed;
}

// Text after the number is ignored, so "12.5s" gives 12.5, and a negative value becomes 0. An
// ERANGE result within ±1 is an underflow and is kept as it is, while a larger one fails. Empty
// text is an error here, unlike the bit rate.
Result<double> parseProbeDuration(std::string_view text) {
    std::string s = leadingTrimmed(text);
    if (s.empty()) return fail("expected a number, got an empty text");
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) return fail(fmt::format("expected a number at {}", quoteGo(s)));
    if (errno == ERANGE && (v > 1 || v < -1)) return fail("value out of range");
    return v < 0 ? 0.0 : v;
}

// Blank text means 0 rather than an error. The number is parsed as decimal and any trailing text
// is ignored, so "128000 kb" gives 128000. A negative value clamps to 0.
Result<int64_t> parseProbeBitRate(std::string_view text) {
    if (isBlank(text)) return int64_t{0};
    std::string s = leadingTrimmed(text);
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str()) return fail(fmt::format("expected an integer at {}", quoteGo(s)));
    if (errno == ERANGE) return fail("value out of range");
    return v < 0 ? int64_t{0} : static_cast<int64_t>(v);
}

VideoDimensions firstVideoDimensions(const ProbeFormat& format) {
    // The first stream of type "video" wins, and attachedPic is not consulted. With no video
    // stream the result is 0 by 0.
    for (const auto& s : format.streams) {
        if (s.codecType == "video") return {std::max<int64_t>(0, s.width), std::max<int64_t>(0, s.height)};
    }
    return {};
}

// Each of these helpers starts its own ffprobe run. A caller needing several values can call
// probeFormat once and parse the fields itself.
Result<double> probeDuration(const Context& ctx, const std::string& ffprobe, const std::string& videoPath) {
    auto f = probeFormat(ctx, ffprobe, videoPath);
    if (!f) return fail(f.error());
    auto d = parseProbeDuration(f->duration);
    if (!d) return fail(wrap(fmt::format("parse duration for {}", videoPath), d.error()));
    return d;
}

Result<int64_t> probeBitRate(const Context& ctx, const std::string& ffprobe, const std::string& videoPath) {
    auto f = probeFormat(ctx, ffprobe, videoPath);
    if (!f) return fail(f.error());
    auto b = parseProbeBitRate(f->bitRate);
    if (!b) return fail(wrap(fmt::format("parse bit rate for {}", videoPath), b.error()));
    return b;
}

Result<VideoDimensions> probeDimensions(const Context& ctx, const std::string& ffprobe,
                                        const std::string& videoPath) {
    auto f = probeFormat(ctx, ffprobe, videoPath);
    if (!f) return fail(f.error());
    return firstVideoDimensions(*f);
}

}  // namespace selvane::media
