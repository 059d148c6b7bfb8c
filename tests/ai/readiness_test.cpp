// Readiness of the AI features against runtimes and model caches laid out
// on disk, and the interpreter paths and environment built from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ai/model_manager.hpp"
#include "ai/readiness.hpp"
#include "runtimeenv/install_roots.hpp"
#include "support/test_util.hpp"

namespace selvane::ai {
namespace {

namespace fs = std::filesystem;
using selvane::testing::TempDir;

// Creates missing parent folders first, so each case can write deep paths in one call.
void writeText(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every model named here matches the built-in set. A later face_model line appended to it replaces
// this one and causes a mismatch.
const char* kFullManifest =
    "subtitle_model=medium\n"
    "subtitle_translation_primary=facebook/nllb-200-distilled-600M\n"
    "subtitle_translation_en_to_zh_fallback=Helsinki-NLP/opus-mt-en-zh\n"
    "subtitle_translation_zh_to_en_fallback=Helsinki-NLP/opus-mt-zh-en\n"
    "title_model=sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2\n"
    "face_model=buffalo_l\n";

// These are the folder names looked up in site-packages. The readiness messages show other names
// for two of them, such as faster-whisper and PyYAML.
const std::vector<std::string> kAllModules = {"faster_whisper",  "filelock", "huggingface_hub", "transformers",
                                              "torch",           "yaml",     "sentencepiece",   "cv2",
                                              "insightface",     "numpy",    "onnxruntime",     "scipy",
                                              "sklearn"};

// Places the runtime and model cache in their default, unversioned folders under the data paths.
struct Layout {
    DataPaths paths;
    std::string runtime() const { return paths.pythonRuntimes + "/shared-runtime"; }
    // The default layout uses python3.11, while the pointer case uses python3.12, so the check
    // does not depend on one version folder.
    std::string sitePackages() const { return runtime() + "/venv/lib/python3.11/site-packages"; }
    std::string cache() const { return paths.root + "/model-cache"; }

    void interpreter() const { writeText(runtime() + "/venv/bin/python", "#!/bin/sh\n"); }
    void modules(const std::vector<std::string>& names) const {
        for (auto& n : names) fs::create_directories(sitePackages() + "/" + n);
    }
    void fullRuntime() const {
        interpreter();
        modules(kAllModules);
    }
    void modelCache(const std::string& manifest) const {
        fs::create_directories(cache() + "/huggingface/hub");
        fs::create_directories(cache() + "/insightface");
        writeText(cache() + "/manifest.txt", manifest);
    }
};

// Builds a running job in the downloading state for the given target.
ModelPackageJobState running(std::string_view target) {
    auto j = idleModelPackageJob();
    j.running = true;
    j.status = "downloading";
    j.target = target;
    return j;
}

// Subtitle and face readiness depend on the same runtime and cache checks but on different module
// groups and folders. Title is never blocking, and its messages say it falls back to exact title
// grouping.
TEST(AiReadiness, FeaturesFollowTheDiskAndTheJob) {
    struct Case {
        std::string name;
        std::function<void(const Layout&)> setup;
        ModelPackageJobState job;
        std::string subtitleCode, titleCode, faceCode;
        std::string subtitleMessage;  // checked when not empty
        std::string titleMessage;
        std::string faceMessage;
    };
    std::vector<Case> cases = {
        {"nothing installed", [](const Layout&) {}, idleModelPackageJob(), "missing_runtime", "missing_runtime",
         "missing_runtime", "字幕功能暂不可用：未检测到已安装的 Runtime，请先在模型管理页安装或重装 Runtime 包。",
         "标题语义分组暂不可用：未检测到已安装的 Runtime，请先在模型管理页安装或重装 Runtime 包；当前会回退到精确标题分组。",
         ""},
        {"interpreter without site-packages", [](const Layout& l) { l.interpreter(); }, idleModelPackageJob(),
         "incomplete_runtime", "incomplete_runtime", "incomplete_runtime",
         "字幕功能暂不可用：缺少 Runtime "
         "依赖：faster-whisper、filelock、huggingface_hub、transformers、torch、PyYAML、sentencepiece，请先在模型管理页安装或"
         "重装 Runtime 包。",
         "", "人脸分类暂不可用：缺少 Runtime 依赖：cv2、insightface、numpy、onnxruntime、scipy、sklearn，请先在模型管理页安装或重装 Runtime 包。"},
        {"yaml folder and dist-info satisfy their modules",
         [](const Layout& l) {
             l.interpreter();
             // A dist-info folder with a version suffix satisfies faster_whisper. No face modules
             // are present, so only face stays incomplete.
             l.modules({"faster_whisper-1.0.3.dist-info", "filelock", "huggingface_hub", "transformers", "torch",
                        "yaml", "sentencepiece"});
             l.modelCache(kFullManifest);
         },
         idleModelPackageJob(), "ready", "ready", "incomplete_runtime", "字幕功能所需的 Runtime 与模型缓存已就绪。",
         "标题语义分组可用，会优先使用语义 embedding 合并近似标题。", ""},
        {"one face module missing",
         [](const Layout& l) {
             l.interpreter();
             // Only onnxruntime is left out of the face group. The subtitle modules are also
             // absent, so subtitle and title are incomplete too.
             l.modules({"cv2", "insightface", "numpy", "scipy", "sklearn"});
             l.modelCache(kFullManifest);
         },
         idleModelPackageJob(), "incomplete_runtime", "incomplete_runtime", "incomplete_runtime", "", "",
         "人脸分类暂不可用：缺少 Runtime 依赖：onnxruntime，请先在模型管理页安装或重装 Runtime 包。"},
        {"runtime job over a complete install",
         [](const Layout& l) {
             // The disk is complete, yet a running runtime job makes every feature report
             // installing_runtime: the job takes precedence over the disk.
             l.fullRuntime();
             l.modelCache(kFullManifest);
         },
         running("runtime"), "installing_runtime", "installing_runtime", "installing_runtime",
         "字幕功能暂不可用：Runtime 正在安装中，请等待当前下载任务完成后再试。", "", ""},
        {"model cache job", [](const Layout&) {}, running("model_cache"), "installing_model_cache",
         "installing_model_cache", "installing_model_cache", "",
         "标题语义分组暂不可用：模型缓存正在安装中，请等待当前下载任务完成后再试；当前会回退到精确标题分组。", ""},
        {"job of another target has no effect",
         [](const Layout& l) {
             // A job for any target other than runtime or model_cache leaves readiness unchanged.
             l.fullRuntime();
             l.modelCache(kFullManifest);
         },
         running("ffmpeg"), "ready", "ready", "ready", "", "", "人脸分类所需的 Runtime 与模型缓存已就绪。"},
        {"no model cache", [](const Layout& l) { l.fullRuntime(); }, idleModelPackageJob(), "missing_model_cache",
         "missing_model_cache", "missing_model_cache",
         "字幕功能暂不可用：未检测到已安装的模型缓存，请先在模型管理页安装或重装模型缓存包。",
         "标题语义分组暂不可用：未检测到已安装的模型缓存，请先在模型管理页安装或重装模型缓存包；当前会回退到精确标题分组。",
         ""},
        {"cache without manifest",
         [](const Layout& l) {
             l.fullRuntime();
             // The hub folder exists but there is no manifest, so all three features report an
             // incomplete cache.
             fs::create_directories(l.cache() + "/huggingface/hub");
         },
         idleModelPackageJob(), "incomplete_model_cache", "incomplete_model_cache", "incomplete_model_cache",
         "字幕功能暂不可用：模型缓存缺少 manifest.txt，请先在模型管理页安装或重装模型缓存包。", "", ""},
        {"cache without insightface",
         [](const Layout& l) {
             l.fullRuntime();
             l.modelCache(kFullManifest);
             // Removing only the insightface folder affects face alone.
             fs::remove_all(l.cache() + "/insightface");
         },
         idleModelPackageJob(), "ready", "ready", "incomplete_model_cache", "", "",
         "人脸分类暂不可用：模型缓存缺少 insightface 目录，请先在模型管理页安装或重装模型缓存包。"},
        {"cache with huggingface but no hub",
         [](const Layout& l) {
             l.fullRuntime();
             l.modelCache(kFullManifest);
             // Removing only the hub folder affects subtitle and title, while face stays ready.
             fs::remove_all(l.cache() + "/huggingface/hub");
         },
         idleModelPackageJob(), "incomplete_model_cache", "incomplete_model_cache", "ready",
         "字幕功能暂不可用：模型缓存缺少 huggingface 目录，请先在模型管理页安装或重装模型缓存包。", "", ""},
        {"blanks around the face model pass",
         [](const Layout& l) {
             l.fullRuntime();
             // Blanks around the key and value are trimmed, so face_model matches. The manifest
             // has no title_model, so title and subtitle report a mismatch or an incomplete cache.
             l.modelCache("  face_model  =   buffalo_l  \n");
         },
         idleModelPackageJob(), "incomplete_model_cache", "incomplete_model_cache", "ready", "",
         "标题语义分组暂不可用：模型缓存 manifest 中的 title_model "
         "与当前内置模型不匹配，请先在模型管理页安装或重装模型缓存包；当前会回退到精确标题分组。",
         ""},
        {"another face model fails",
         [](const Layout& l) {
             l.fullRuntime();
             // The appended line overrides the earlier face_model, so face fails while the others
             // stay ready.
             l.modelCache(std::string(kFullManifest) + "face_model=antelopev2\n");
         },
         idleModelPackageJob(), "ready", "ready", "incomplete_model_cache", "", "",
         "人脸分类暂不可用：模型缓存 manifest 中的 face_model 与当前内置模型不匹配，请先在模型管理页安装或重装模型缓存包。"},
        {"active install named by the pointers",
         [](const Layout& l) {
             // The default folders stay empty; only the versioned installs are complete.
             std::string rt = runtimeenv::ManagedRuntimeVersionedRoot(l.paths, "runtime-1-2");
             // The complete installs exist only under versioned folders, so readiness can pass
             // only by following the two pointer files written below.
             writeText(rt + "/venv/bin/python", "");
             for (auto& m : kAllModules) fs::create_directories(rt + "/venv/lib/python3.12/site-packages/" + m);
             std::string mc = runtimeenv::ManagedModelCacheVersionedRoot(l.paths, "model-cache-1-2");
             fs::create_directories(mc + "/huggingface/hub");
             fs::create_directories(mc + "/insightface");
             writeText(mc + "/manifest.txt", kFullManifest);
             ASSERT_TRUE(runtimeenv::WriteManagedInstallPointer(runtimeenv::ManagedRuntimePointerPath(l.paths),
                                                                "runtime-1-2"));
             ASSERT_TRUE(runtimeenv::WriteManagedInstallPointer(
                 runtimeenv::ManagedModelCachePointerPath(l.paths), "model-cache-1-2"));
         },
         idleModelPackageJob(), "ready", "ready", "ready", "", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Layout l{dataPathsUnder(dir.path)};
        c.setup(l);
        // Readiness comes from the disk under these paths together with the given job state.
        auto s = inspectAIFeatureReadiness(l.paths, c.job);
        EXPECT_EQ(s.subtitle.code, c.subtitleCode);
        EXPECT_EQ(s.title.code, c.titleCode);
        EXPECT_EQ(s.face.code, c.faceCode);
        // ready must mirror the code for subtitle and face; title.ready is not checked here.
        EXPECT_EQ(s.subtitle.ready, c.subtitleCode == "ready");
        EXPECT_EQ(s.face.ready, c.faceCode == "ready");
        // The blocking flags are fixed per feature and do not depend on the case.
        EXPECT_TRUE(s.subtitle.blocking);
        EXPECT_FALSE(s.title.blocking);
        EXPECT_TRUE(s.face.blocking);
        if (!c.subtitleMessage.empty()) {
            EXPECT_EQ(s.subtitle.message, c.subtitleMessage);
        }
        if (!c.titleMessage.empty()) {
            EXPECT_EQ(s.title.message, c.titleMessage);
        }
        if (!c.faceMessage.empty()) {
            EXPECT_EQ(s.face.message, c.faceMessage);
        }
    }
}

// Lines starting with '#' after trimming and lines without '=' are skipped. The rest split at the
// first '=' with both sides trimmed, so " key = a=b " gives "a=b". A later duplicate key
// overwrites the earlier one.
TEST(AiReadiness, ManifestSkipsCommentsAndLinesWithoutEquals) {
    TempDir dir;
    writeText(dir / "manifest.txt",
              "  # face_model=commented\nno separator here\n\n key = a=b \nkey2=first\nkey2 = second\n");
    auto m = readSimpleManifest(dir / "manifest.txt");
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.entries, (std::map<std::string, std::string>{{"key", "a=b"}, {"key2", "second"}}));

    auto missing = readSimpleManifest(dir / "absent.txt");
    EXPECT_FALSE(missing.found);
    EXPECT_TRUE(missing.entries.empty());

    // A folder in place of the file gives found = false and one "_error" entry, unlike a missing
    // file, which gives no entries.
    fs::create_directories(dir / "folder.txt");
    auto unreadable = readSimpleManifest(dir / "folder.txt");
    EXPECT_FALSE(unreadable.found);
    ASSERT_EQ(unreadable.entries.size(), 1u);
    EXPECT_TRUE(unreadable.entries.count("_error"));
}

// A cache folder without a manifest still counts as installed, and its manifest serialises as an
// empty object.
TEST(AiReadiness, CacheStateOfAMissingManifestIsAnEmptyObject) {
    TempDir dir;
    auto paths = dataPathsUnder(dir.path);
    fs::create_directories(paths.root + "/model-cache");
    auto s = inspectModelCacheState(paths);
    EXPECT_TRUE(s.installed);
    EXPECT_FALSE(s.manifestExists);
    auto o = s.toJSON();
    EXPECT_TRUE(o["manifest"].is_object());
    EXPECT_TRUE(o["manifest"].as_object().empty());
    // The Hugging Face cache path is the hub folder inside the default cache folder.
    EXPECT_EQ(o["huggingFaceCache"].as_string(), paths.root + "/model-cache/huggingface/hub");
}

TEST(AiReadiness, TaskGateReturnsTheFeatureMessageAsABlockedError) {
    TempDir dir;
    Layout l{dataPathsUnder(dir.path)};
    ModelManager mm(l.paths);

    // The argument true asks for the managed runtime check. The error carries kErrAiTaskBlocked
    // and the same message as the readiness snapshot.
    auto st = mm.ensureSubtitleTaskReady(true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrAiTaskBlocked));
    EXPECT_EQ(st.error().message(), mm.aiReadinessSnapshot().subtitle.message);
    EXPECT_FALSE(mm.ensureFaceTaskReady(true));
    // Another implementation does not run on the managed runtime: no look.
    EXPECT_TRUE(mm.ensureSubtitleTaskReady(false));
    EXPECT_TRUE(mm.ensureFaceTaskReady(false));

    // The same manager is used after the files are laid out, so the gate reads the disk again on
    // each call rather than relying on a state taken at construction.
    l.fullRuntime();
    l.modelCache(kFullManifest);
    EXPECT_TRUE(mm.ensureSubtitleTaskReady(true));
    EXPECT_TRUE(mm.ensureFaceTaskReady(true));
}

TEST(AiReadiness, InterpreterAndCacheEnvironmentFollowTheActiveInstalls) {
    TempDir dir;
    Layout l{dataPathsUnder(dir.path)};
    auto missing = resolveManagedRuntimePython(l.paths);
    ASSERT_FALSE(missing);
    // With nothing installed, the error ends with the expected interpreter path under the default
    // runtime folder.
    EXPECT_TRUE(missing.error().message().ends_with(": " + l.runtime() + "/venv/bin/python"));

    // Only the pointer and an empty versioned folder exist, yet every cache variable is built from
    // the folder the pointer names.
    std::string mc = runtimeenv::ManagedModelCacheVersionedRoot(l.paths, "model-cache-9");
    fs::create_directories(mc);
    ASSERT_TRUE(runtimeenv::WriteManagedInstallPointer(runtimeenv::ManagedModelCachePointerPath(l.paths), "model-cache-9"));
    EXPECT_EQ(managedModelCacheProcessEnv(l.paths),
              (std::vector<std::string>{"HF_HOME=" + mc + "/huggingface", "HF_HUB_CACHE=" + mc + "/huggingface/hub",
                                        "HUGGINGFACE_HUB_CACHE=" + mc + "/huggingface/hub",
                                        "TRANSFORMERS_CACHE=" + mc + "/huggingface/hub",
                                        "INSIGHTFACE_HOME=" + mc + "/insightface"}));

    // With no runtime pointer written, the interpreter at the default location is the one
    // resolved.
    l.interpreter();
    auto py = resolveManagedRuntimePython(l.paths);
    ASSERT_TRUE(py);
    EXPECT_EQ(*py, l.runtime() + "/venv/bin/python");
}

}  // namespace
}  // namespace selvane::ai
