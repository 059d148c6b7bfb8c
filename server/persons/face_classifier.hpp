// The server side of the face script: the classifier the persons jobs call
// once per video, the runtime check before every run, the fixed request
// settings, the progress line protocol, and the listing of a library's
// videos to classify.
//
// The script's output is read on the calling task while it runs; its
// standard error is drained at the same time into a capped tail, so a chatty
// or stuck child never blocks the server. An over-long output line stops the
// child before it is waited for. The input and output files live for one
// call and are removed on every path.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"
#include "persons/face_records.hpp"
#include "store/db.hpp"

namespace selvane::persons {

using FaceProgressFn = std::function<void(const FaceClassificationProgress&)>;

class FaceClassifier {
public:
    virtual ~FaceClassifier() = default;
    virtual Result<FaceClassificationResponse> classifyLibrary(const Context& ctx,
                                                               const FaceClassificationRequest& request,
                                                               const FaceProgressFn& onProgress) = 0;
};

class PythonFaceClassifier : public FaceClassifier {
public:
    // Picks the runtime folder once; writes nothing.
    explicit PythonFaceClassifier(DataPaths paths);

    Result<FaceClassificationResponse> classifyLibrary(const Context& ctx, const FaceClassificationRequest& request,
                                                       const FaceProgressFn& onProgress) override;

    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& helperPath() const { return helperPath_; }

    // The longest accepted output line.
    static constexpr size_t kMaxLineBytes = 1 << 20;

private:
    Result<std::string> ensureRuntime();

    DataPaths paths_;
    std::string runtimeDir_;
    std::string helperPath_;
    std::mutex mu_;  // only the runtime preparation
};

std::shared_ptr<FaceClassifier> newPythonFaceClassifier(const DataPaths& paths);

std::optional<FaceClassificationProgress> parseFaceClassifierProgressLine(std::string_view line);
FaceClassificationRequest newFaceClassificationRequest(std::string_view libraryPath, std::string_view thumbsDir,
                                                       const std::vector<FaceClassificationVideoInput>& videos);
Result<std::vector<FaceClassificationVideoInput>> listLibraryFaceClassificationSources(store::Db& db,
                                                                                       std::string_view libraryPath);

// The embedded face scripts.
std::string_view faceClassifyScript();
std::string_view faceSamplingScript();

}  // namespace selvane::persons
