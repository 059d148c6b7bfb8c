// Readiness of the AI features, read from the active runtime and model cache.
#include "ai/readiness.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "runtimeenv/install_roots.hpp"

namespace selvane::ai {

// Errors built by aiTaskBlockedError carry a pointer to this object as their kind, so it must stay
// one object with a fixed address.
const ErrorKind kErrAiTaskBlocked{"ai task blocked"};

// The message is moved into the Error unchanged; only the kind pointer is added.
Error aiTaskBlockedError(std::string message) { return Error(std::move(message), &kErrAiTaskBlocked); }

namespace {

// One dependency of a feature. label is the name reported when it is missing. patterns are fnmatch
// globs tried against the entry names of each site-packages folder, and a single match of any
// pattern counts as installed.
struct RuntimeModule {
    const char* label;
    std::vector<const char*> patterns;
};

// The static is built on the first call. The Feature constants further down call this while they
// are initialized and keep a reference, so the vector exists before they use it and outlives them.
const std::vector<RuntimeModule>& subtitleModules() {
    // PyYAML has three globs, so either a folder named yaml or an entry starting with yaml or
    // PyYAML satisfies it.
    static const std::vector<RuntimeModule> m = {
        {"faster-whisper", {"faster_whisper*"}},
        {"filelock", {"filelock*"}},
        {"huggingface_hub", {"huggingface_hub*"}},
        {"transformers", {"transformers*"}},
        {"torch", {"torch*"}},
        {"PyYAML", {"yaml", "yaml*", "PyYAML*"}},
        {"sentencepiece", {"sentencepiece*"}},
    };
    return m;
}

// Title grouping needs the same four modules that the text embedder's import check imports.
const std::vector<RuntimeModule>& titleModules() {
    static const std::vector<RuntimeModule> m = {
        {"filelock", {"filelock*"}},
        {"huggingface_hub", {"huggingface_hub*"}},
        {"transformers", {"transformers*"}},
        {"torch", {"torch*"}},
    };
    return m;
}

const std::vector<RuntimeModule>& faceModules() {
    static const std::vector<RuntimeModule> m = {
        {"cv2", {"cv2*"}},         {"insightface", {"insightface*"}}, {"numpy", {"numpy*"}},
        {"onnxruntime", {"onnxruntime*"}}, {"scipy", {"scipy*"}},     {"sklearn", {"sklearn*"}},
    };
    return m;
}

// A key that the cache manifest must hold with exactly this value, compared after trimming, for
// the feature to pass.
struct ExpectedManifestValue {
    const char* key;
    const char* value;
};

// Every listed key must match. A cache whose manifest names other models reads as incomplete, not
// as missing.
const std::vector<ExpectedManifestValue> kSubtitleManifest = {
    {"subtitle_model", "medium"},
    {"subtitle_translation_primary", "facebook/nllb-200-distilled-600M"},
    {"subtitle_translation_en_to_zh_fallback", "Helsinki-NLP/opus-mt-en-zh"},
    {"subtitle_translation_zh_to_en_fallback", "Helsinki-NLP/opus-mt-zh-en"},
};
const std::vector<ExpectedManifestValue> kTitleManifest = {
    {"title_model", "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"},
};
const std::vector<ExpectedManifestValue> kFaceManifest = {{"face_model", "buffalo_l"}};

// Selects the subfolder inspectModelCache requires. HuggingFace needs both huggingface and
// huggingface/hub; InsightFace needs insightface.
enum class CacheKind { HuggingFace, InsightFace };

// Static description of one feature. modules and manifest are references to the namespace-scope
// vectors above. blocking is copied into every result and chooses the wording in notReady.
struct Feature {
    const char* displayName;
    bool blocking;
    const std::vector<RuntimeModule>& modules;
    CacheKind cache;
    const std::vector<ExpectedManifestValue>& manifest;
    const char* readyMessage;
};

// Placed alone in the missing list when the interpreter file is absent, so inspectFeature reports
// missing_runtime instead of a module list.
const char* const kPythonMarker = "__python__";

// True only when stat succeeds and the path is not a directory. Any stat error, such as a
// permission error, reads as absent.
bool fileExists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Returns true at the first name in any folder that matches any pattern. Matching uses flags 0, so
// it is case-sensitive and a glob like torch* will not match Torch.
bool sitePackagesHasAnyPattern(const std::vector<std::string>& dirs, const std::vector<const char*>& patterns) {
    for (auto& dir : dirs) {
        // An unreadable folder has no names.
        auto names = readDirNames(dir).value_or(std::vector<std::string>{});
        for (auto* pat : patterns)
            for (auto& n : names)
                if (::fnmatch(pat, n.c_str(), 0) == 0) return true;
    }
    return false;
}

// Missing module labels, or the single marker when the interpreter is absent.
std::vector<std::string> inspectManagedRuntimeModules(const DataPaths& paths, const std::vector<RuntimeModule>& mods) {
    // The interpreter is checked before any module. A runtime without its python file therefore
    // yields only the marker.
    std::string root = runtimeenv::ManagedRuntimeRoot(paths);
    if (!fileExists(runtimeenv::bundledPythonPath(root))) return {kPythonMarker};
    auto dirs = managedRuntimeSitePackagesDirs(root);
    std::vector<std::string> missing;
    // With no site-packages folder every module is reported. For example, an empty venv/lib gives
    // all seven subtitle labels.
    for (auto& m : mods)
        if (dirs.empty() || !sitePackagesHasAnyPattern(dirs, m.patterns)) missing.push_back(m.label);
    return missing;
}

// A missing key yields an empty string, which never equals an expected value, so an absent key
// fails like a wrong one. Present values are trimmed first.
std::string lookup(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : trim(it->second);
}

// The detail of a failed model cache test, or "" when the cache passes.
std::string inspectModelCache(const DataPaths& paths, const Feature& f) {
    // The checks run in this order: cache root, manifest, feature subfolder, then expected keys.
    // The first failure is the only detail returned.
    std::string cache = runtimeenv::ManagedModelCacheRoot(paths);
    if (!dirExists(cache)) return "未检测到已安装的模型缓存";
    auto manifest = readSimpleManifest(joinPath(cache, "manifest.txt"));
    // found is false both for a missing manifest and for one that could not be read, so both give
    // this same detail.
    if (!manifest.found) return "模型缓存缺少 manifest.txt";
    if (f.cache == CacheKind::HuggingFace) {
        if (!dirExists(joinPath(cache, "huggingface")) || !dirExists(joinPath(cache, "huggingface/hub")))
            return "模型缓存缺少 huggingface 目录";
    } else if (!dirExists(joinPath(cache, "insightface"))) {
        return "模型缓存缺少 insightface 目录";
    }
    // Keys are checked in the feature's listed order, and only the first mismatch is named.
    for (auto& want : f.manifest)
        if (lookup(manifest.entries, want.key) != want.value)
            return fmt::format("模型缓存 manifest 中的 {} 与当前内置模型不匹配", want.key);
    return "";
}

// ready keeps its default false. Blocking features end the message with a full stop. The
// non-blocking one adds a note that grouping falls back to exact titles.
AiCapabilityReadiness notReady(const Feature& f, std::string_view code, const std::string& detail) {
    AiCapabilityReadiness r;
    r.blocking = f.blocking;
    r.code = code;
    std::string head = std::string(f.displayName) + "暂不可用";
    r.message = f.blocking ? fmt::format("{}：{}。", head, detail)
                           : fmt::format("{}：{}；当前会回退到精确标题分组。", head, detail);
    return r;
}

AiCapabilityReadiness inspectFeature(const DataPaths& paths, const ModelPackageJobState& job, const Feature& f) {
    // A running package job takes precedence over disk state, because files may be half written
    // during an install. A running job with any other target falls through to the disk checks.
    if (job.running) {
        if (job.target == kTargetRuntime)
            return notReady(f, "installing_runtime", "Runtime 正在安装中，请等待当前下载任务完成后再试");
        if (job.target == kTargetModelCache)
            return notReady(f, "installing_model_cache", "模型缓存正在安装中，请等待当前下载任务完成后再试");
    }
    auto missing = inspectManagedRuntimeModules(paths, f.modules);
    constexpr std::string_view runtimeTail = "，请先在模型管理页安装或重装 Runtime 包";
    // The marker only ever appears alone, so a size of one plus equality tells it apart from a
    // real one-module gap.
    if (missing.size() == 1 && missing[0] == kPythonMarker)
        return notReady(f, "missing_runtime", fmt::format("未检测到已安装的 Runtime{}", runtimeTail));
    // Labels are joined with the ideographic comma. For example, missing torch and sentencepiece
    // both appear, in module-list order.
    if (!missing.empty())
        return notReady(f, "incomplete_runtime", fmt::format("缺少 Runtime 依赖：{}{}", join(missing, "、"), runtimeTail));
    std::string detail = inspectModelCache(paths, f);
    if (!detail.empty()) {
        // The code is chosen by comparing detail with the exact text inspectModelCache returns for
        // an absent cache root. Changing that text in only one place would turn
        // missing_model_cache into incomplete_model_cache.
        std::string code = detail == "未检测到已安装的模型缓存" ? "missing_model_cache" : "incomplete_model_cache";
        return notReady(f, code, detail + "，请先在模型管理页安装或重装模型缓存包");
    }
    // Reached only after the job, runtime and cache checks all pass.
    AiCapabilityReadiness r;
    r.ready = true;
    r.blocking = f.blocking;
    r.code = "ready";
    r.message = f.readyMessage;
    return r;
}

const Feature kSubtitle{"字幕功能", true, subtitleModules(), CacheKind::HuggingFace, kSubtitleManifest,
                        "字幕功能所需的 Runtime 与模型缓存已就绪。"};
const Feature kTitle{"标题语义分组", false, titleModules(), CacheKind::HuggingFace, kTitleManifest,
                     "标题语义分组可用，会优先使用语义 embedding 合并近似标题。"};
const Feature kFace{"人脸分类", true, faceModules(), CacheKind::InsightFace, kFaceManifest,
                    "人脸分类所需的 Runtime 与模型缓存已就绪。"};

}  // namespace

json::object AiCapabilityReadiness::toJSON() const {
    json::object o;
    o["ready"] = ready;
    o["blocking"] = blocking;
    o["code"] = code;
    o["message"] = message;
    return o;
}

json::object AiFeatureReadinessState::toJSON() const {
    json::object o;
    o["subtitle"] = subtitle.toJSON();
    o["title"] = title.toJSON();
    o["face"] = face.toJSON();
    return o;
}

// installed only means the root folder exists; pythonExists is the check readiness relies on.
json::object ModelRuntimeState::toJSON() const {
    json::object o;
    o["rootPath"] = rootPath;
    o["pythonPath"] = pythonPath;
    o["installed"] = installed;
    o["pythonExists"] = pythonExists;
    // The three features share one runtime.
    o["subtitlePython"] = pythonPath;
    o["titlePython"] = pythonPath;
    o["facePython"] = pythonPath;
    return o;
}

json::object ModelCacheState::toJSON() const {
    json::object o;
    o["rootPath"] = rootPath;
    o["installed"] = installed;
    o["manifestPath"] = manifestPath;
    o["manifestExists"] = manifestExists;
    o["manifest"] = sortedObject(manifest);
    o["huggingFaceHome"] = huggingFaceHome;
    o["huggingFaceCache"] = huggingFaceCache;
    o["insightFaceHome"] = insightFaceHome;
    return o;
}

// The three wrappers differ only in the Feature constant they pass.
AiCapabilityReadiness inspectSubtitleReadiness(const DataPaths& paths, const ModelPackageJobState& job) {
    return inspectFeature(paths, job, kSubtitle);
}
AiCapabilityReadiness inspectTitleReadiness(const DataPaths& paths, const ModelPackageJobState& job) {
    return inspectFeature(paths, job, kTitle);
}
AiCapabilityReadiness inspectFaceReadiness(const DataPaths& paths, const ModelPackageJobState& job) {
    return inspectFeature(paths, job, kFace);
}

// Each feature reads the disk separately against the same job snapshot, so results can differ if
// files change between the three calls.
AiFeatureReadinessState inspectAIFeatureReadiness(const DataPaths& paths, const ModelPackageJobState& job) {
    AiFeatureReadinessState s;
    s.subtitle = inspectSubtitleReadiness(paths, job);
    s.title = inspectTitleReadiness(paths, job);
    s.face = inspectFaceReadiness(paths, job);
    return s;
}

std::string managedRuntimePythonForDataDir(const DataPaths& paths) {
    return runtimeenv::bundledPythonPath(runtimeenv::ManagedRuntimeRoot(paths));
}

// Only checks that the file exists. Imports are verified separately, for example by the text
// embedder's ensureRuntime.
Result<std::string> resolveManagedRuntimePython(const DataPaths& paths) {
    std::string py = managedRuntimePythonForDataDir(paths);
    if (fileExists(py)) return py;
    return fail("未找到服务端管理的 Python 运行时，请先在模型管理页下载并安装 Runtime 包: " + py);
}

// The paths are computed, not checked, and may not exist.
ModelCachePaths managedModelCachePaths(const DataPaths& paths) {
    std::string cache = runtimeenv::ManagedModelCacheRoot(paths);
    return {joinPath(cache, "huggingface"), joinPath(cache, "huggingface/hub"), joinPath(cache, "insightface")};
}

// HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE and TRANSFORMERS_CACHE all point at the same hub folder.
// Whichever variable a library reads, it resolves to the installed cache.
std::vector<std::string> managedModelCacheProcessEnv(const DataPaths& paths) {
    auto p = managedModelCachePaths(paths);
    return {
        "HF_HOME=" + p.huggingFaceHome,
        "HF_HUB_CACHE=" + p.huggingFaceCache,
        "HUGGINGFACE_HUB_CACHE=" + p.huggingFaceCache,
        "TRANSFORMERS_CACHE=" + p.huggingFaceCache,
        "INSIGHTFACE_HOME=" + p.insightFaceHome,
    };
}

ModelRuntimeState inspectModelRuntimeState(const DataPaths& paths) {
    ModelRuntimeState s;
    s.rootPath = runtimeenv::ManagedRuntimeRoot(paths);
    s.pythonPath = runtimeenv::bundledPythonPath(s.rootPath);
    s.installed = dirExists(s.rootPath);
    s.pythonExists = fileExists(s.pythonPath);
    return s;
}

// The manifest is read again here. installed reflects only whether the root folder exists,
// independent of manifestExists.
ModelCacheState inspectModelCacheState(const DataPaths& paths) {
    ModelCacheState s;
    s.rootPath = runtimeenv::ManagedModelCacheRoot(paths);
    s.installed = dirExists(s.rootPath);
    s.manifestPath = joinPath(s.rootPath, "manifest.txt");
    auto m = readSimpleManifest(s.manifestPath);
    s.manifestExists = m.found;
    s.manifest = std::move(m.entries);
    auto p = managedModelCachePaths(paths);
    s.huggingFaceHome = p.huggingFaceHome;
    s.huggingFaceCache = p.huggingFaceCache;
    s.insightFaceHome = p.insightFaceHome;
    return s;
}

// A missing file returns the defaults: an empty map and found false. Any other read error also
// gives found false, with its message under _error, which can never satisfy an expected key.
SimpleManifest readSimpleManifest(const std::string& path) {
    auto data = readFile(path);
    if (!data) {
        if (data.error().is(kErrNotExist)) return {};
        return {{{"_error", data.error().message()}}, false};
    }
    return {runtimeenv::parseSimpleManifest(*data), true};
}

// stat follows symbolic links, so a link to a directory counts as a directory.
bool dirExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> managedRuntimeSitePackagesDirs(const std::string& runtimeRoot) {
    // A POSIX venv keeps its modules under lib/python<version>/site-packages.
    std::vector<std::string> out;
    // Only the venv/lib layout under the runtime root is searched.
    std::string lib = joinPath(runtimeRoot, "venv/lib");
    for (auto& n : readDirNames(lib).value_or(std::vector<std::string>{})) {
        // Every entry named python*, such as python3.11, is tried. Several versions give several
        // folders, and one without a site-packages folder is skipped.
        if (::fnmatch("python*", n.c_str(), 0) != 0) continue;
        std::string sp = joinPath(lib, n + "/site-packages");
        if (dirExists(sp)) out.push_back(sp);
    }
    return out;
}

}  // namespace selvane::ai
