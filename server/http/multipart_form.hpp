// Parser of multipart/form-data request bodies. Text values and file parts
// share one memory budget: a file part that no longer fits in what is left
// of it goes to a temporary file, which the form removes when it is
// destroyed, so an upload's files never outlive the request. The whole body
// is read through a byte limit, and the parts and their header blocks are
// bounded too, so a hostile form costs at most what its caller allows.
// Only the first value and the first file of each name are looked up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/request.hpp"

namespace selvane::http {

// The form is larger than a limit allows (memory for values, the body, or
// the part count).
extern const ErrorKind kErrFormTooLarge;

struct MultipartLimits {
    // Bytes of values and in-memory file parts together.
    int64_t memoryBudget = 32 << 20;
    // Bytes of the whole body, files on disk included.
    int64_t maxBodyBytes = 64 << 20;
    size_t maxParts = 1000;
    size_t maxHeaderBytes = 16 << 10;
    // Folder for file parts beyond the budget; "" is the system's.
    std::string tempDir;
};

// One file part: held in memory or in a temporary file the form owns.
class FormFile {
public:
    std::string fieldName;
    std::string fileName;     // base name of the part's file name
    std::string contentType;  // the part's Content-Type header as sent
    int64_t size = 0;

    bool inMemory() const { return tempPath_.empty(); }
    // At most `limit` bytes of the content ("read form file: <cause>").
    Result<std::string> read(size_t limit) const;

private:
    friend class MultipartForm;
    friend class FormBuilder;
    std::string data_;
    std::string tempPath_;
};

class MultipartForm {
public:
    MultipartForm() = default;
    MultipartForm(MultipartForm&& other) noexcept;
    MultipartForm& operator=(MultipartForm&& other) noexcept;
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;
    ~MultipartForm();

    // Reads the request's body as a form. Fails when the request is not
    // multipart/form-data with a boundary, when the body is malformed, and
    // (with kErrFormTooLarge) when a limit is passed; temporary files made
    // before the failure are already removed.
    static Result<MultipartForm> parse(Request& r, const MultipartLimits& limits);
    // The same from a Content-Type value and a body source.
    static Result<MultipartForm> parse(std::string_view contentType, BodyReader& body, const MultipartLimits& limits);

    // First value of a text field ("" when absent).
    std::string value(std::string_view name) const;
    bool hasValue(std::string_view name) const;
    // First file part of that name, nullptr when absent.
    const FormFile* file(std::string_view name) const;

private:
    friend class FormBuilder;
    void removeTempFiles();
    std::vector<std::pair<std::string, std::string>> values_;
    std::vector<FormFile> files_;
};

}  // namespace selvane::http
