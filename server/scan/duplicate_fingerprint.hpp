// The duplicate finder's content fingerprint: SHA-256 over ten 64 KiB samples
// of a file larger than 640 KiB (at tenths of its size), over the whole file
// otherwise. Two large files that agree in the samples count as equal: the
// finder trades certainty for a cost bounded by the number of files, not their
// size. Independent of the library scan's identity fingerprint; the two are
// never compared.
//
// Each file is opened once and read through that one descriptor. A
// cancellation is checked before every sample and every chunk and comes back
// as the context's own error (wrapped, for a whole-file read, but matchable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

namespace selvane::scan {

inline constexpr int64_t kDuplicateFullHashLimit = 655360;  // 640 KiB
inline constexpr size_t kDuplicateSampleBytes = 65536;
inline constexpr size_t kDuplicateCopyChunkBytes = 131072;
inline constexpr std::string_view kSampleModeFull = "full";
inline constexpr std::string_view kSampleModeSampled = "sampled";

struct DuplicateFingerprint {
    std::string fingerprint;  // 64 lower-case hex digits
    int64_t size = 0;
    Time createdAt;
    Time modTime;
    std::string sampleMode;
};

// Errors: "open video: <cause>", "stat video: <cause>", "seek video chunk:
// <cause>", "read video chunk: <cause>", "hash video chunk: <cause>",
// "read full video: <cause>". Only regular files are hashed: a device or a
// pipe named like a video could block or never end.
Result<DuplicateFingerprint> fingerprintDuplicateVideoWithContext(const Context& ctx, std::string_view path);

// Reads at most n bytes into buf; 0 at the end of the input.
using ByteReader = std::function<Result<size_t>(char* buf, size_t n)>;
using HashSink = std::function<Status(const char* data, size_t n)>;

// Feeds the reader to the sink in 128 KiB reads until the input ends, the
// context ends (its error) or a read or write fails (that error).
Status copyHashWithContext(const Context& ctx, const HashSink& sink, const ByteReader& reader);

}  // namespace selvane::scan
