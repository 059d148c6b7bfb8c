// Fetching a package archive so that an interrupted transfer continues where
// it stopped, hashing it in the same pass, and the throttled progress
// counters that the download and the unpacking report through. The archive
// is never deleted on failure or cancellation: the next run for the same
// path continues it, recognises it as complete or starts it afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ai/package_catalogue.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace selvane::ai {

using ByteProgress = std::function<void(int64_t done, int64_t total)>;

// Reports are due at the first bytes and then at most every 250 ms.
class ModelPackageProgressWriter {
public:
    ModelPackageProgressWriter(int64_t base, int64_t total, ByteProgress onUpdate)
        : base_(base), total_(total), onUpdate_(std::move(onUpdate)) {}
    void write(size_t n);

private:
    std::mutex mu_;
    int64_t base_;
    int64_t written_ = 0;
    int64_t total_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    ByteProgress onUpdate_;
};

// Counts bytes read and reports them at the same rate; a read after the
// context ended fails with the context's error. One reader per thread.
class ModelPackageProgressReader {
public:
    ModelPackageProgressReader(const Context* ctx, int64_t total, ByteProgress onUpdate)
        : ctx_(ctx), total_(total), onUpdate_(std::move(onUpdate)) {}
    // Call before a read; the context's error when it has ended.
    Status before() const;
    void counted(size_t n);

private:
    const Context* ctx_;
    int64_t total_;
    int64_t read_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
    ByteProgress onUpdate_;
};

struct ModelPackageDownloadResult {
    int64_t bytes = 0;
    std::string sha256;
};

// Download result with the error, which may come with the bytes so far and
// their digest (a cancellation or a broken transfer).
struct ModelPackageDownload {
    ModelPackageDownloadResult got;
    std::optional<Error> err;
};

// knownTotal: the resume record's total bytes (0 when none).
ModelPackageDownload downloadModelPackageToPath(const Context& ctx, const std::string& path, int64_t knownTotal,
                                                const ByteProgress& progress, const ModelPackageInfo& pkg);
Result<ModelPackageDownloadResult> hashFileSHA256(const std::string& path);
int64_t parseContentRangeTotal(std::string_view header);

}  // namespace selvane::ai
