// The Python text embedder and its cache; see text_embedder.hpp.
#include "ai/text_embedder.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "ai/readiness.hpp"
#include "core/environ.hpp"
#include "core/fs_paths.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace selvane::ai {

namespace {

// Caps one helper run on top of the caller's context. Because mu_ is held during the run, it also
// bounds how long a second caller waits.
constexpr auto kHelperLimit = std::chrono::minutes(30);
// A separate, shorter cap for the import check, which starts an interpreter but loads no model.
constexpr auto kImportCheckLimit = std::chrono::seconds(120);

// Imports what the helper needs and prints versions. ensureRuntime only checks whether the command
// succeeds.
constexpr const char* kImportCheck =
    "import filelock, huggingface_hub, torch, transformers\n"
    "from transformers import AutoModel, AutoTokenizer\n"
    "print(filelock.__version__)\n"
    "print(huggingface_hub.__version__)\n"
    "print(torch.__version__)\n"
    "print(transformers.__version__)\n";

// The mode applies only when the file is created. A close error is reported only if the write
// succeeded, so the first failure is the one returned.
Status writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(sysError("open " + path, errno));
    Status s = writeAll(fd, data);
    if (::close(fd) != 0 && s) s = fail(sysError("close " + path, errno));
    return s;
}

// A new empty file in dir named prefix + unique part + ".json".
Result<std::string> createTempJSON(const std::string& dir, std::string_view prefix) {
    // mkstemps replaces the six X's and keeps the last 5 characters, ".json", as a fixed suffix.
    std::string tmpl = joinPath(dir, std::string(prefix) + "XXXXXX.json");
    int fd = ::mkstemps(tmpl.data(), 5);
    // The descriptor is closed at once. Only the name is kept, and writeFileMode later writes the
    // request into it.
    if (fd < 0) return fail(sysError("", errno));
    ::fchmod(fd, 0644);
    ::close(fd);
    return tmpl;
}

// Removes the call's temporary files on every way out.
struct TempFiles {
    // A path is pushed only after its file is created, so the destructor unlinks only files this
    // call made.
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const auto& p : paths) ::unlink(p.c_str());
    }
};

// null gives an empty vector, which callers treat as no embedding. Integers are widened to double,
// and any other element fails the whole vector.
Result<std::vector<double>> readVector(const json::value& v) {
    std::vector<double> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return fail("embedding is not an array");
    for (const auto& x : v.as_array()) {
        if (x.is_double()) out.push_back(x.as_double());
        else if (x.is_int64()) out.push_back(static_cast<double>(x.as_int64()));
        else if (x.is_uint64()) out.push_back(static_cast<double>(x.as_uint64()));
        else return fail("embedding value is not a number");
    }
    return out;
}

// A missing key or a non-string value gives an empty string.
std::string readText(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return "";
    return std::string(it->value().as_string());
}

}  // namespace

// Trimming makes " a " and "a" share one cache file. The newline keeps model and text from running
// together in the hashed input.
std::string buildTextEmbeddingCacheKey(std::string_view model, std::string_view text) {
    std::string input(model);
    input += '\n';
    input += trim(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr);
    return hexEncode(digest, n);
}

// For example, [" a", "a", "", "b"] gives ["a", "b"].
std::vector<std::string> dedupeTitleTexts(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& t : texts) {
        std::string s = trim(t);
        if (s.empty() || !seen.insert(s).second) continue;
        out.push_back(std::move(s));
    }
    return out;
}

// runtimeDir_ is built from paths_ after the move. This relies on the members being declared in
// the order paths_, runtimeDir_, helperPath_.
PythonTextEmbedder::PythonTextEmbedder(DataPaths paths)
    : paths_(std::move(paths)),
      runtimeDir_(joinPath(paths_.root, "title-runtime")),
      helperPath_(joinPath(runtimeDir_, "embedder.py")) {}

std::string PythonTextEmbedder::cachePath(std::string_view model, std::string_view text) const {
    return joinPath(joinPath(runtimeDir_, "cache"), buildTextEmbeddingCacheKey(model, text) + ".json");
}

// An absent file is a miss. An unreadable or malformed record is an error that stops EmbedTexts.
Result<std::optional<std::vector<double>>> PythonTextEmbedder::loadCachedEmbedding(std::string_view model,
                                                                                   std::string_view text) const {
    auto data = readFile(cachePath(model, text));
    if (!data) {
        if (data.error().is(kErrNotExist)) return std::optional<std::vector<double>>();
        return fail(wrap("read title embedding cache", data.error()));
    }
    auto v = parseJSON(*data);
    if (!v) return fail(wrap("decode title embedding cache", v.error()));
    if (!v->is_object()) return fail(wrap("decode title embedding cache", Error("record is not an object")));
    const auto& o = v->as_object();
    auto it = o.find("embedding");
    Result<std::vector<double>> vec = it == o.end() ? Result<std::vector<double>>() : readVector(it->value());
    if (!vec) return fail(wrap("decode title embedding cache", vec.error()));
    // A record whose model or trimmed text differs, or whose vector is empty, is a miss. The text
    // is then embedded again and the file overwritten.
    if (readText(o, "model") != model || trim(readText(o, "text")) != trim(text) || vec->empty()) {
        return std::optional<std::vector<double>>();
    }
    return std::optional<std::vector<double>>(std::move(*vec));
}

Status PythonTextEmbedder::saveCachedEmbedding(std::string_view model, std::string_view text,
                                               const std::vector<double>& vec) const {
    if (auto s = mkdirAll(joinPath(runtimeDir_, "cache"), 0755); !s) {
        return fail(wrap("create title cache dir", s.error()));
    }
    json::object o;
    o["model"] = model;
    o["text"] = trim(text);
    json::array a;
    for (double x : vec) a.push_back(x);
    o["embedding"] = std::move(a);
    auto encoded = encodeJSON(o);
    if (!encoded) return fail(wrap("encode title cache record", Error("value is not finite")));
    std::string path = cachePath(model, text);
    std::string tmp = path + ".tmp";
    // The record is written to path.tmp and then renamed over path, so a reader sees either the
    // old file or the complete new one.
    if (auto s = writeFileMode(tmp, *encoded, 0644); !s) return fail(wrap("write title cache temp file", s.error()));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail(wrap("rename title cache temp file", sysError("rename " + tmp + " " + path, errno)));
    }
    return ok();
}

Result<std::string> PythonTextEmbedder::ensureRuntime() {
    if (auto s = mkdirAll(runtimeDir_, 0755); !s) return fail(wrap("create title runtime dir", s.error()));
    // The helper is rewritten on every call, so the file on disk always matches
    // titleEmbedderScript(). The import check also runs every time, costing one interpreter start
    // even when every text hits the cache.
    if (auto s = writeFileMode(helperPath_, titleEmbedderScript(), 0644); !s) {
        return fail(wrap("write title embedder helper", s.error()));
    }
    auto python = resolveManagedRuntimePython(paths_);
    if (!python) return fail(wrap("title runtime unavailable", python.error()));
    // Its own time limit and no caller context: a cancelled rebuild must not
    // read as a broken runtime.
    if (auto s = runPythonCommand(kImportCheckLimit, *python, {"-c", kImportCheck}); !s) {
        return fail(Error::withCause(
            "verify title runtime: " + s.error().message() +
                "；当前不会在运行时自动安装依赖，请在打包阶段预置 torch/transformers 运行时",
            s.error()));
    }
    return *python;
}

Result<TextEmbeddings> PythonTextEmbedder::EmbedTexts(const Context& ctx, const std::vector<std::string>& texts) {
    TextEmbeddings result;
    // Empty input returns before the context check and the lock, and touches no file.
    if (texts.empty()) return result;
    if (auto e = ctx.err()) return fail(*e);
    // The lock is held for the whole call, including the helper run, so this embedder's cache
    // reads and writes never interleave with another of its calls.
    std::lock_guard lock(mu_);

    auto python = ensureRuntime();
    if (!python) return fail(python.error());
    if (auto s = mkdirAll(runtimeDir_, 0755); !s) return fail(wrap("create title runtime dir", s.error()));

    std::vector<std::string> misses;
    const std::string model(kTitleEmbeddingModel);
    // Deduplicating first means each distinct trimmed text costs one cache read and appears once
    // in the request.
    for (const auto& text : dedupeTitleTexts(texts)) {
        auto cached = loadCachedEmbedding(model, text);
        // A corrupt cache file aborts the call instead of being re-embedded.
        if (!cached) return fail(cached.error());
        if (*cached) result[text] = std::move(**cached);
        else misses.push_back(text);
    }
    // When every text hits the cache, no helper process starts.
    if (misses.empty()) return result;

    // Declared before the files are created, so every return below removes them.
    TempFiles temps;
    auto input = createTempJSON(runtimeDir_, "title-input-");
    if (!input) return fail(wrap("create title embedder input file", input.error()));
    temps.paths.push_back(*input);
    auto output = createTempJSON(runtimeDir_, "title-output-");
    if (!output) return fail(wrap("create title embedder output file", output.error()));
    temps.paths.push_back(*output);

    // The field names match what the helper's read_request reads.
    json::object req;
    req["model"] = model;
    req["batchSize"] = kTitleEmbeddingBatchSize;
    json::array list;
    for (const auto& t : misses) list.push_back(json::value(t));
    req["texts"] = std::move(list);
    auto encoded = encodeJSON(req);
    if (!encoded) return fail(wrap("marshal title embedding request", Error("value is not finite")));
    if (auto s = writeFileMode(*input, *encoded, 0644); !s) return fail(wrap("write title embedding request", s.error()));

    // The run context derives from ctx, so a caller's cancellation also ends the helper.
    auto [runCtx, cancel] = scoped(Context::withTimeout(ctx, kHelperLimit));
    Command cmd = newBackgroundCommandContext(runCtx, *python, {helperPath_, "--input", *input, "--output", *output});
    // The helper gets the server's environment plus UTF-8 settings, then the model cache
    // variables.
    std::vector<std::string> env = appendPythonUTF8Env(envSnapshot());
    for (auto& e : managedModelCacheProcessEnv(paths_)) env.push_back(std::move(e));
    // Offline only: the installed cache is the one source of the model.
    env.emplace_back("HF_HUB_OFFLINE=1");
    env.emplace_back("TRANSFORMERS_OFFLINE=1");
    cmd.env = std::move(env);
    // stdout is discarded, and stderr is kept as the error detail.
    cmd.stdoutMode = Command::Output::Discard;
    cmd.stderrMode = Command::Output::Capture;
    if (auto s = cmd.run(); !s) {
        // A cancelled run context, or a cancel-kind error from run, returns errCanceled() without
        // stderr. Any other failure reports stderr, or the run error when stderr is blank.
        if (auto e = runCtx.err(); e && e->is(kErrCanceled)) return fail(errCanceled());
        if (s.error().is(kErrCanceled)) return fail(errCanceled());
        std::string detail = trim(cmd.stderrText());
        if (detail.empty()) detail = s.error().message();
        return fail(Error::withCause(fmt::format("title embedding runtime python={} helper={} input={} output={}: {}",
                                                 *python, helperPath_, *input, *output, detail),
                                     s.error()));
    }

    auto data = readFile(*output);
    if (!data) return fail(wrap("read title embedding response", data.error()));
    auto reply = parseJSON(*data);
    if (!reply) return fail(wrap("decode title embedding response", reply.error()));
    if (!reply->is_object()) return fail(wrap("decode title embedding response", Error("reply is not an object")));
    auto it = reply->as_object().find("embeddings");
    // With no embeddings key, or a null one, only the cache hits are returned and the misses stay
    // absent.
    if (it == reply->as_object().end() || it->value().is_null()) return result;
    if (!it->value().is_array()) return fail(wrap("decode title embedding response", Error("embeddings is not an array")));
    for (const auto& rec : it->value().as_array()) {
        if (!rec.is_object()) return fail(wrap("decode title embedding response", Error("record is not an object")));
        const auto& o = rec.as_object();
        std::string text = trim(readText(o, "text"));
        auto e = o.find("embedding");
        Result<std::vector<double>> vec = e == o.end() ? Result<std::vector<double>>() : readVector(e->value());
        if (!vec) return fail(wrap("decode title embedding response", vec.error()));
        // Records with empty text or an empty vector are skipped rather than treated as errors, so
        // that text is absent from the result.
        if (text.empty() || vec->empty()) continue;
        result[text] = *vec;
        // Each vector is cached as it arrives. A save failure discards the whole result, but
        // records saved before it stay on disk.
        if (auto s = saveCachedEmbedding(model, text, *vec); !s) return fail(s.error());
    }
    return result;
}

}  // namespace selvane::ai
