// libarchive, loaded when the first archive is read rather than at start:
// the library and the compression and XML libraries it pulls in hold over
// 1 MB of resident memory in a server that unpacks an archive only when it
// installs a package or an update. The functions in use are resolved by
// name from the shared library (its name fixed at build time); their types
// come from the libarchive headers, so a changed signature fails to build.
// Loading runs once; a failure is kept and given to every caller.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "core/error.hpp"

namespace selvane {

// The functions in use, named as in libarchive.
struct ArchiveLibrary {
    decltype(&::archive_read_new) archive_read_new = nullptr;
    decltype(&::archive_read_free) archive_read_free = nullptr;
    decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_filter_none) archive_read_support_filter_none = nullptr;
    decltype(&::archive_read_support_filter_xz) archive_read_support_filter_xz = nullptr;
    decltype(&::archive_read_support_format_gnutar) archive_read_support_format_gnutar = nullptr;
    decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
    decltype(&::archive_read_support_format_zip) archive_read_support_format_zip = nullptr;
    decltype(&::archive_read_support_format_zip_seekable) archive_read_support_format_zip_seekable = nullptr;
    decltype(&::archive_read_open) archive_read_open = nullptr;
    decltype(&::archive_read_open_fd) archive_read_open_fd = nullptr;
    decltype(&::archive_read_open_filename) archive_read_open_filename = nullptr;
    decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
    decltype(&::archive_read_data) archive_read_data = nullptr;
    decltype(&::archive_filter_code) archive_filter_code = nullptr;
    decltype(&::archive_error_string) archive_error_string = nullptr;
    decltype(&::archive_errno) archive_errno = nullptr;
    decltype(&::archive_set_error) archive_set_error = nullptr;
    decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
    decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
    decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
    decltype(&::archive_entry_size) archive_entry_size = nullptr;
    decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
};

// A reader, freed with the library's archive_read_free.
using ArchiveReader = std::unique_ptr<struct archive, decltype(&::archive_read_free)>;

// The loaded library. Fails with "load libarchive: <cause>".
Result<const ArchiveLibrary*> archiveLibrary();

// A new reader of the loaded library (null when libarchive is out of memory).
ArchiveReader newArchiveReader(const ArchiveLibrary& lib);

}  // namespace selvane
