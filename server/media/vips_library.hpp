// libvips, loaded when the first picture is decoded rather than at start:
// the library and the codecs and toolkits it pulls in hold over 16 MB of
// resident memory in a server that may never decode a picture. The few
// functions the decoders use are resolved by name from the shared library
// (its name fixed at build time); their types come from the libvips headers,
// so a changed signature fails to build. Loading and vips_init run once; a
// failure is kept and given to every caller.
#pragma once

#include <vips/vips.h>

#include "core/error.hpp"

namespace selvane::media {

// The functions in use, named as in libvips.
struct VipsLibrary {
    decltype(&::vips_block_untrusted_set) vips_block_untrusted_set = nullptr;
    decltype(&::vips_cache_set_max) vips_cache_set_max = nullptr;
    decltype(&::vips_concurrency_set) vips_concurrency_set = nullptr;
    decltype(&::vips_error_buffer) vips_error_buffer = nullptr;
    decltype(&::vips_error_clear) vips_error_clear = nullptr;
    decltype(&::vips_thread_shutdown) vips_thread_shutdown = nullptr;
    decltype(&::vips_jpegload_buffer) vips_jpegload_buffer = nullptr;
    decltype(&::vips_pngload_buffer) vips_pngload_buffer = nullptr;
    decltype(&::vips_gifload_buffer) vips_gifload_buffer = nullptr;
    decltype(&::vips_webpload_buffer) vips_webpload_buffer = nullptr;
    decltype(&::vips_thumbnail_buffer) vips_thumbnail_buffer = nullptr;
    decltype(&::vips_thumbnail_image) vips_thumbnail_image = nullptr;
    decltype(&::vips_jpegsave_buffer) vips_jpegsave_buffer = nullptr;
    decltype(&::vips_image_new_from_file) vips_image_new_from_file = nullptr;
    decltype(&::vips_image_copy_memory) vips_image_copy_memory = nullptr;
    decltype(&::vips_region_new) vips_region_new = nullptr;
    decltype(&::vips_region_prepare) vips_region_prepare = nullptr;
    decltype(&::vips_image_get_width) vips_image_get_width = nullptr;
    decltype(&::vips_image_get_height) vips_image_get_height = nullptr;
    decltype(&::vips_image_get_bands) vips_image_get_bands = nullptr;
    decltype(&::vips_image_get_format) vips_image_get_format = nullptr;
    decltype(&::vips_format_sizeof) vips_format_sizeof = nullptr;
    decltype(&::vips_image_get_typeof) vips_image_get_typeof = nullptr;
    decltype(&::vips_image_hasalpha) vips_image_hasalpha = nullptr;
    decltype(&::vips_flatten) vips_flatten = nullptr;
    decltype(&::vips_colourspace) vips_colourspace = nullptr;
    decltype(&::vips_cast_uchar) vips_cast_uchar = nullptr;
    decltype(&::vips_extract_band) vips_extract_band = nullptr;
    decltype(&::g_object_unref) g_object_unref = nullptr;
    decltype(&::g_free) g_free = nullptr;

    // vips' pending error text, cleared; fallback when it has none.
    Error takeError(std::string_view fallback) const;
};

// The started library: loaded and vips_init run (the settings of a use are
// its caller's). Fails with "load libvips: <cause>" or "libvips did not
// start: <cause>".
Result<const VipsLibrary*> vipsLibrary();

}  // namespace selvane::media
