// The server's own model package steps run alone, for
// bench/model_package_bench.sh to time against curl, sha256sum and tar:
//   model_package_bench_driver download <url> <sha256> <file> <signature>
// (the signature checked against SELVANE_MODEL_PACKAGE_PUBLIC_KEY, as the
// server checks it)
//   model_package_bench_driver extract <archive> <folder>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "ai/archive_extract.hpp"
#include "ai/package_download.hpp"
#include "ai/package_signature.hpp"
#include "core/context.hpp"
#include "core/text.hpp"

using namespace selvane;

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc == 6) {
        ai::ModelPackageInfo pkg;
        pkg.target = "runtime";
        pkg.url = argv[2];
        pkg.sha256 = argv[3];
        pkg.signature = argv[5];
        auto dl = ai::downloadModelPackageToPath(Context::background(), argv[4], 0, nullptr, pkg);
        if (dl.err) {
            fmt::print(stderr, "download: {}\n", dl.err->message());
            return 1;
        }
        if (toLower(dl.got.sha256) != toLower(pkg.sha256)) {
            fmt::print(stderr, "digest mismatch: {}\n", dl.got.sha256);
            return 1;
        }
        if (auto s = ai::verifyModelPackageSignature(dl.got.sha256, nullptr, pkg); !s) {
            fmt::print(stderr, "signature: {}\n", s.error().message());
            return 1;
        }
        return 0;
    }
    if (mode == "extract" && argc == 4) {
        if (auto s = ai::extractArchive(argv[2], argv[3]); !s) {
            fmt::print(stderr, "extract: {}\n", s.error().message());
            return 1;
        }
        return 0;
    }
    fmt::print(stderr, "usage: {} download <url> <sha256> <file> <signature> | extract <archive> <folder>\n", argv[0]);
    return 2;
}
