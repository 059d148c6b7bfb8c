// Loading libarchive on first use; see archive_library.hpp.
#include "core/archive_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "core/load_once.hpp"

namespace selvane {
namespace {

// Resolves every listed symbol into a fresh ArchiveLibrary. The result is only returned when all
// of them were found, so callers never see a table with null entries.
Result<ArchiveLibrary> load() {
    // Kept for the life of the process: readers may be open on any thread.
    void* h = ::dlopen(SELVANE_ARCHIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) return fail(fmt::format("load libarchive: {}", ::dlerror()));
    ArchiveLibrary a;
    const char* missing = nullptr;
    // After the first miss, further lookups are skipped, so the error names only the first missing
    // symbol in the order listed below. The cast uses the field's own type, turning dlsym's void*
    // into the signature declared from the libarchive headers.
    auto need = [&](const char* name, auto& fn) {
        if (missing) return;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
        if (!fn) missing = name;
    };
// Stringizing the field name means the looked-up symbol and the field it fills always match.
#define SELVANE_ARCHIVE_NEED(fn) need(#fn, a.fn)
    SELVANE_ARCHIVE_NEED(archive_read_new);
    SELVANE_ARCHIVE_NEED(archive_read_free);
    SELVANE_ARCHIVE_NEED(archive_read_support_filter_gzip);
    SELVANE_ARCHIVE_NEED(archive_read_support_filter_none);
    SELVANE_ARCHIVE_NEED(archive_read_support_filter_xz);
    SELVANE_ARCHIVE_NEED(archive_read_support_format_gnutar);
    SELVANE_ARCHIVE_NEED(archive_read_support_format_tar);
    SELVANE_ARCHIVE_NEED(archive_read_support_format_zip);
    SELVANE_ARCHIVE_NEED(archive_read_support_format_zip_seekable);
    SELVANE_ARCHIVE_NEED(archive_read_open);
    SELVANE_ARCHIVE_NEED(archive_read_open_fd);
    SELVANE_ARCHIVE_NEED(archive_read_open_filename);
    SELVANE_ARCHIVE_NEED(archive_read_next_header);
    SELVANE_ARCHIVE_NEED(archive_read_data);
    SELVANE_ARCHIVE_NEED(archive_filter_code);
    SELVANE_ARCHIVE_NEED(archive_error_string);
    SELVANE_ARCHIVE_NEED(archive_errno);
    SELVANE_ARCHIVE_NEED(archive_set_error);
    SELVANE_ARCHIVE_NEED(archive_entry_filetype);
    SELVANE_ARCHIVE_NEED(archive_entry_hardlink);
    SELVANE_ARCHIVE_NEED(archive_entry_pathname);
    SELVANE_ARCHIVE_NEED(archive_entry_perm);
    SELVANE_ARCHIVE_NEED(archive_entry_size);
    SELVANE_ARCHIVE_NEED(archive_entry_symlink);
#undef SELVANE_ARCHIVE_NEED
    if (missing) return fail(fmt::format("load libarchive: {}: no symbol {}", SELVANE_ARCHIVE_LIBRARY, missing));
    return a;
}

}  // namespace

Result<const ArchiveLibrary*> archiveLibrary() {
    // A function-local static is built once even under concurrent first calls. Every later call
    // gets the same stored result, success or failure.
    static LoadedOnce<ArchiveLibrary> loaded(load);
    return loaded.get();
}

// Both the constructor and the deleter come from the loaded library, so the reader is created and
// freed by the same loaded copy of libarchive.
ArchiveReader newArchiveReader(const ArchiveLibrary& lib) { return ArchiveReader(lib.archive_read_new(), lib.archive_read_free); }

}  // namespace selvane
