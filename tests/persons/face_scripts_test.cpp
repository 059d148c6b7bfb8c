// The embedded face scripts run for real on the system Python with Debian's
// numpy and OpenCV and the stand-ins of face_stubs/ for the packages that
// cannot be installed here (see its README).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ai/readiness.hpp"
#include "core/data_paths.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "persons/face_classifier.hpp"
#include "support/test_util.hpp"

namespace selvane::persons {
namespace {

namespace fs = std::filesystem;

// Runs the embedded face scripts on the system python3. The data folder's managed interpreter is
// replaced by a shell wrapper that puts the face_stubs folder first on PYTHONPATH. One test
// imports the sampling script alone and checks the timestamps it builds. The other writes a small
// synthetic video and runs a full classifyLibrary over it and a missing file, then checks crop
// names, persons and progress order. Both are skipped when python3 cannot import cv2 and numpy.
// kStubs is resolved beside this source file through __FILE__.
const fs::path kStubs = fs::path(__FILE__).parent_path() / "face_stubs";

bool pythonHasOpenCV() {
    // The import itself is the probe: a failed import gives a non-zero exit, so run() returns
    // false.
    Command c = newBackgroundCommand("/usr/bin/python3", {"-c", "import cv2, numpy"});
    return static_cast<bool>(c.run());
}

class FaceScriptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pythonHasOpenCV()) GTEST_SKIP() << "python3 without cv2/numpy (scripts/install-deps.sh installs them)";
        paths = dataPathsUnder(dir.path);
        std::string py = ai::managedRuntimePythonForDataDir(paths);
        fs::create_directories(fs::path(py).parent_path());
        // The wrapper passes every argument on with "$@", so the classifier's own calls reach the
        // real Python with the extra module path.
        std::ofstream(py) << "#!/bin/sh\nPYTHONPATH='" << kStubs.string() << "' exec /usr/bin/python3 \"$@\"\n";
        ::chmod(py.c_str(), 0755);
    }
    testing::TempDir dir;
    DataPaths paths;
};

TEST_F(FaceScriptsTest, SampleTimes) {
    fs::path mod = fs::path(dir.path) / "sampling.py";
    // The script is written as sampling.py so that the child below can import it by adding the
    // temporary folder to sys.path.
    std::ofstream(mod) << faceSamplingScript();
    struct Case {
        double duration;
        size_t count;
        double step;  // between the first two samples; 0 for one sample
        double last;
    };
    // The sampler is called with the arguments 10 and 1200. Across the rows, longer videos get
    // wider steps. A duration of 0 still yields one sample at 0. The 12000 s row stops at 1200
    // samples, spaced evenly from 0 to 11999.999, so the last sample stays just under the
    // duration.
    const Case cases[] = {
        {0, 1, 0, 0},     {5, 2, 3, 3},      {30, 11, 3, 30},        {60, 13, 5, 60},
        {99, 13, 8, 96},  {100, 11, 10, 100}, {600, 61, 10, 600},    {12000, 1200, 11999.999 / 1199, 11999.999},
    };
    for (const auto& c : cases) {
        Command cmd = newBackgroundCommand(
            "/usr/bin/python3",
            {"-c", "import json, sys; sys.path.insert(0, sys.argv[1]); from sampling import build_sample_timestamps as b;"
                   " print(json.dumps(b(float(sys.argv[2]), 10, 1200)))",
             dir.path, std::to_string(c.duration)});
        ASSERT_TRUE(cmd.run()) << cmd.stderrText();
        auto v = parseJSON(cmd.stdoutText());
        ASSERT_TRUE(v);
        const auto& a = v->as_array();
        ASSERT_EQ(a.size(), c.count) << c.duration;
        // JSON keeps whole numbers as integers, so both kinds are read as doubles before they are
        // compared.
        auto num = [](const json::value& x) { return x.is_double() ? x.get_double() : static_cast<double>(x.as_int64()); };
        if (c.count > 1) EXPECT_NEAR(num(a[1]) - num(a[0]), c.step, 1e-9) << c.duration;
        EXPECT_NEAR(num(a[a.size() - 1]), c.last, 1e-6) << c.duration;
    }
}

TEST_F(FaceScriptsTest, TwoAcceptedFacesOfOneFrameAreNumberedAroundARejectedOne) {
    // 75 s gives samples 6.25 s apart, so one lands on 12.5 s.
    fs::path video = fs::path(dir.path) / "abc.avi";
    // 150 frames at 2 fps make a 75 s clip, 320 by 240, with three solid squares in red, blue and
    // green in every frame.
    Command make = newBackgroundCommand(
        "/usr/bin/python3",
        {"-c",
         "import sys, cv2, numpy as np\n"
         "w = cv2.VideoWriter(sys.argv[1], cv2.VideoWriter_fourcc(*'MJPG'), 2, (320, 240))\n"
         "for i in range(150):\n"
         "    f = np.zeros((240, 320, 3), np.uint8)\n"
         "    f[40:110, 20:90] = (0, 0, 255)\n"
         "    f[40:110, 120:190] = (255, 0, 0)\n"
         "    f[130:200, 220:290] = (0, 255, 0)\n"
         "    w.write(f)\n"
         "w.release()\n",
         video.string()});
    ASSERT_TRUE(make.run()) << make.stderrText();

    PythonFaceClassifier c(paths);
    // The second video points at a path that does not exist. It still counts toward videoCount and
    // still gets its completion line.
    FaceClassificationRequest req = newFaceClassificationRequest(
        "/lib", dir.path + "/thumbs", {{"abc", "abc.avi", video.string(), 75}, {"gone", "x", "/nonexistent.mp4", 5}});
    req.facesRelativeDir = "faces/h/job-1";
    std::vector<FaceClassificationProgress> lines;
    auto r = c.classifyLibrary(Context::background(), req, [&](const auto& p) { lines.push_back(p); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->videoCount, 2);
    std::vector<std::string> at12;
    for (const auto& f : r->faces)
        if (f.sampleTimeSeconds == 12.5) at12.push_back(f.cropPath);
    ASSERT_EQ(at12.size(), 2u);
    // Crop paths are relative: the faces folder, then the video code, then the video code, the
    // timestamp to two decimals and the face number. Face numbers stay dense, with no gap where a
    // face was rejected.
    EXPECT_EQ(at12[0], "faces/h/job-1/abc/abc_ts_12.50_face_0.jpg");
    EXPECT_EQ(at12[1], "faces/h/job-1/abc/abc_ts_12.50_face_1.jpg");
    // The relative crop path resolves under the thumbnail folder given in the request.
    EXPECT_TRUE(fs::exists(fs::path(dir.path) / "thumbs" / at12[1]));
    ASSERT_EQ(r->persons.size(), 2u);
    // One person per colour, each face merged once.
    std::set<std::string> keys{r->persons[0].personKey, r->persons[1].personKey};
    EXPECT_EQ(keys, (std::set<std::string>{"person_0", "person_1"}));
    EXPECT_EQ(r->persons[0].faceCount + r->persons[1].faceCount, static_cast<int64_t>(r->faces.size()));
    // The persons come sorted by face count, from most to least.
    EXPECT_GE(r->persons[0].faceCount, r->persons[1].faceCount);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().message, "视频完成 gone");
    EXPECT_EQ(lines[lines.size() - 2].message, "视频完成 abc");
}

}  // namespace
}  // namespace selvane::persons
