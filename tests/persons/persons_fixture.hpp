// A database with the real schema, a thumbnails folder and a scripted face
// classifier for the persons pipeline tests: each video code maps to the
// clusters (embedding directions) the fake "script" finds in it, and the fake
// writes one crop file per face where the real script would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/persons_pipeline.hpp"
#include "store/database_fixture.hpp"

namespace selvane::persons::testing {

namespace fs = std::filesystem;

// A unit vector along axis i of a 4-value embedding.
inline std::vector<double> axis(int i) {
    std::vector<double> v(4, 0.0);
    v[static_cast<size_t>(i)] = 1.0;
    return v;
}

class ScriptedClassifier : public FaceClassifier {
public:
    // code -> one embedding per face; each face is its own cluster.
    std::map<std::string, std::vector<std::vector<double>>> faces;
    std::atomic<int> calls{0};
    std::function<void(const std::string& code)> beforeAnswer;

    Result<FaceClassificationResponse> classifyLibrary(const Context& ctx, const FaceClassificationRequest& req,
                                                       const FaceProgressFn& onProgress) override {
        ++calls;
        if (auto e = ctx.err()) return fail(*e);
        FaceClassificationResponse r;
        r.videoCount = static_cast<int64_t>(req.videos.size());
        for (const auto& v : req.videos) {
            if (beforeAnswer) beforeAnswer(v.videoCode);
            auto it = faces.find(v.videoCode);
            if (it == faces.end()) continue;
            int idx = 0;
            for (const auto& emb : it->second) {
                std::string name = fmt::format("{}_ts_0.00_face_{}.jpg", v.videoCode, idx);
                std::string rel = req.facesRelativeDir + "/" + v.videoCode + "/" + name;
                fs::create_directories(fs::path(req.thumbnailsRoot) / req.facesRelativeDir / v.videoCode);
                std::ofstream(fs::path(req.thumbnailsRoot) / rel) << "jpg";
                FaceClassificationFace f;
                f.videoCode = v.videoCode;
                f.faceIndex = idx;
                f.cropPath = rel;
                f.detectionScore = 0.9;
                f.qualityScore = 0.5;
                f.embedding = emb;
                f.personKey = fmt::format("person_{}", idx);
                r.faces.push_back(f);
                FaceClassificationPerson p;
                p.personKey = f.personKey;
                p.coverCropPath = rel;
                p.embeddingCenter = emb;
                p.centerWeight = 1;
                p.faceCount = 1;
                p.videoCount = 1;
                p.averageQuality = 0.5;
                r.persons.push_back(p);
                ++idx;
            }
            if (onProgress) onProgress({1, 1, 1, 0, "视频完成 " + v.videoCode});
        }
        return r;
    }
};

class PersonsTest : public store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        thumbs = dir.file("thumbs");
        fs::create_directories(thumbs);
        classifier = std::make_shared<ScriptedClassifier>();
        PersonsDeps deps;
        deps.db = db.get();
        deps.thumbsDir = thumbs;
        deps.classifier = classifier;
        pipeline = std::make_unique<PersonsPipeline>(deps);
        library(lib, 1);
    }

    // A persons task job row the checkpoint can hang on.
    int64_t job(const std::string& kind = "persons") {
        return insert("scan_jobs", {{"library_path", store::testing::q(lib)},
                                    {"task_kind", store::testing::q(kind)},
                                    {"status", store::testing::q("running")}});
    }

    std::vector<std::string> personKeys() {
        return store::testing::column(*db, "SELECT person_key FROM persons WHERE library_path = '" + lib +
                                               "' ORDER BY person_key");
    }

    std::string lib = "/lib";
    std::string thumbs;
    std::shared_ptr<ScriptedClassifier> classifier;
    std::unique_ptr<PersonsPipeline> pipeline;
};

}  // namespace selvane::persons::testing
