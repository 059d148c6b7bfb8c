// Text embeddings for the title grouping: the TextSemanticEmbedder interface
// and its one implementation, PythonTextEmbedder, which runs a helper script
// of ours ("title-runtime/embedder.py", rewritten on every call) on the
// managed Python runtime with a multilingual sentence-embedding model from
// the installed model cache. The helper runs offline (HF_HUB_OFFLINE,
// TRANSFORMERS_OFFLINE, local files only): only the installed, verified
// cache is ever loaded and nothing is fetched at run time.
//
// Every embedding is kept in "title-runtime/cache/<sha256>.json", so a text
// is embedded once per model and later calls start no process for texts
// already seen. Calls of one embedder are strictly sequential (one helper at
// a time): a second caller waits, for up to the helper's 30-minute limit.
// Nothing is logged here; every failure goes back to the caller.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/data_paths.hpp"
#include "core/error.hpp"

namespace selvane::ai {

using TextEmbeddings = std::map<std::string, std::vector<double>>;

class TextSemanticEmbedder {
public:
    virtual ~TextSemanticEmbedder() = default;
    // Vectors by trimmed text; texts the model gave nothing for are absent.
    virtual Result<TextEmbeddings> EmbedTexts(const Context& ctx, const std::vector<std::string>& texts) = 0;
};

inline constexpr std::string_view kTitleEmbeddingModel = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
inline constexpr int kTitleEmbeddingBatchSize = 32;

class PythonTextEmbedder : public TextSemanticEmbedder {
public:
    // Computes its paths only; touches no file.
    explicit PythonTextEmbedder(DataPaths paths);

    // A cancelled context kills the helper and returns errCanceled() itself.
    Result<TextEmbeddings> EmbedTexts(const Context& ctx, const std::vector<std::string>& texts) override;

    // Writes the helper, resolves the interpreter and checks its imports.
    Result<std::string> ensureRuntime();
    std::string cachePath(std::string_view model, std::string_view text) const;
    Result<std::optional<std::vector<double>>> loadCachedEmbedding(std::string_view model, std::string_view text) const;
    Status saveCachedEmbedding(std::string_view model, std::string_view text, const std::vector<double>& vec) const;

    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& helperPath() const { return helperPath_; }

private:
    DataPaths paths_;
    std::string runtimeDir_;
    std::string helperPath_;
    std::mutex mu_;
};

// The helper script as the server ships it.
std::string_view titleEmbedderScript();

// SHA-256 of model, "\n" and the trimmed text, as 64 lower-case hex digits.
std::string buildTextEmbeddingCacheKey(std::string_view model, std::string_view text);
// Trimmed, blank ones and later repeats dropped, first occurrences in order.
std::vector<std::string> dedupeTitleTexts(const std::vector<std::string>& texts);

}  // namespace selvane::ai
