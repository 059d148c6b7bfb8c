// Published persons for the tests of the persons edits: rows of persons and
// faces written straight into the database, crop files under the thumbnails
// folder, and a running job with a checkpoint, so each case states only the
// values it checks.
#pragma once

#include <filesystem>
#include <fstream>

#include "persons/checkpoint_store.hpp"
#include "persons_fixture.hpp"

namespace selvane::persons::testing {

class PublishedPersonsTest : public PersonsTest {
protected:
    // A persons row of lib (or another library) with the given key.
    int64_t person(const std::string& key, store::testing::Values extra = {}) {
        if (!extra.count("library_path")) extra["library_path"] = store::testing::q(lib);
        extra["person_key"] = store::testing::q(key);
        if (!extra.count("auto_label")) extra["auto_label"] = store::testing::q("人物 " + key);
        if (!extra.count("created_at")) extra["created_at"] = store::testing::q("2024-01-01T00:00:00Z");
        if (!extra.count("updated_at")) extra["updated_at"] = store::testing::q("2024-01-01T00:00:00Z");
        return insert("persons", extra);
    }

    // A face of the person in the video (made when missing); the crop file
    // exists unless onDisk is false.
    int64_t face(int64_t personID, const std::string& code, const std::string& crop, double quality,
                 double detection = 0.9, bool onDisk = true, const std::string& library = "") {
        std::string l = library.empty() ? lib : library;
        if (one("SELECT COUNT(*) FROM videos WHERE unique_code = " + store::testing::q(code)) == "0")
            addVideo(code, code + ".mp4", l);
        if (onDisk) cropFile(crop);
        return insert("faces", {{"person_id", std::to_string(personID)},
                                {"library_path", store::testing::q(l)},
                                {"video_unique_code", store::testing::q(code)},
                                {"face_index", std::to_string(++faceIndex)},
                                {"crop_path", store::testing::q(crop)},
                                {"quality_score", fmt::format("{}", quality)},
                                {"detection_score", fmt::format("{}", detection)},
                                {"created_at", store::testing::q("2024-01-01T00:00:00Z")},
                                {"updated_at", store::testing::q("2024-01-01T00:00:00Z")}});
    }

    void cropFile(const std::string& rel) {
        fs::create_directories((fs::path(thumbs) / rel).parent_path());
        std::ofstream(fs::path(thumbs) / rel) << "jpg";
    }

    // A running persons job of lib holding the state; returns the job id.
    int64_t runningCheckpoint(const PersonCheckpointState& state, std::vector<std::string> processed = {"v0"}) {
        int64_t id = job();
        PersonCheckpointRecord rec;
        rec.jobID = id;
        rec.libraryPath = lib;
        rec.processedVideos = std::move(processed);
        rec.state = state;
        rec.updatedAt = Time::now();
        EXPECT_TRUE(upsertPersonCheckpoint(*db, rec));
        return id;
    }

    PersonCheckpointState storedState(int64_t jobID) {
        auto rec = loadPersonCheckpoint(*db, jobID);
        EXPECT_TRUE(rec && *rec);
        return rec && *rec ? (*rec)->state : PersonCheckpointState{};
    }

    static PersonCheckpointPerson runningPerson(std::vector<double> center, int64_t faces,
                                                std::vector<std::string> codes, double qualitySum,
                                                std::string name = "") {
        PersonCheckpointPerson p;
        p.embeddingCenter = std::move(center);
        p.centerWeight = static_cast<double>(faces);
        p.faceCount = faces;
        p.videoCodes = std::move(codes);
        p.qualitySum = qualitySum;
        p.displayName = std::move(name);
        return p;
    }

    int faceIndex = 0;
};

}  // namespace selvane::persons::testing
