// Tiny real videos for the scanner tests, made with FFmpeg's test sources
// (a second or two at 64x48), and the files around them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace scan_test {

// pattern: an FFmpeg lavfi source such as "testsrc" or "testsrc2".
inline void makeVideo(const std::string& path, const std::string& pattern = "testsrc", double seconds = 1) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i '" + pattern + "=duration=" + std::to_string(seconds) +
                      ":size=64x48:rate=10' -pix_fmt yuv420p '" + path + "' </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A video with a cover picture stored beside it as a second video stream
// marked as an attached picture (as tagged downloads often carry).
inline void makeVideoWithCover(const std::string& path) {
    std::string plain = path + ".plain.mp4";
    std::string cover = path + ".cover.jpg";
    makeVideo(plain, "testsrc2");
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:size=32x32 -frames:v 1 '" + cover +
                      "' </dev/null && ffmpeg -loglevel error -y -i '" + cover + "' -i '" + plain +
                      "' -map 0 -map 1 -c copy -disposition:0 attached_pic '" + path + "' </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove(plain);
    std::filesystem::remove(cover);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// A binary PPM image of one colour with optional black bands on top and
// bottom (rows each).
inline std::string ppm(int w, int h, unsigned char r, unsigned char g, unsigned char b, int barRows = 0) {
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bool bar = y < barRows || y >= h - barRows;
            // A checker keeps edges and contrast in the picture.
            unsigned char k = ((x / 4 + y / 4) % 2) ? 40 : 0;
            out += static_cast<char>(bar ? 0 : r - (r >= k ? k : 0));
            out += static_cast<char>(bar ? 0 : g - (g >= k ? k : 0));
            out += static_cast<char>(bar ? 0 : b - (b >= k ? k : 0));
        }
    }
    return out;
}

}  // namespace scan_test
