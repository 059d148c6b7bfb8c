// Loading libvips on first use; see vips_library.hpp.
#include "media/vips_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "core/load_once.hpp"
#include "core/text.hpp"

namespace selvane::media {
namespace {

template <class F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

Result<VipsLibrary> load() {
    // Kept for the life of the process: libvips cannot be unloaded once started.
    void* h = ::dlopen(SELVANE_VIPS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) return fail(fmt::format("load libvips: {}", ::dlerror()));
    VipsLibrary v;
    decltype(&::vips_init) init = nullptr;
    const char* missing = nullptr;
    auto need = [&](const char* name, auto& fn) {
        if (!missing && !resolve(h, name, fn)) missing = name;
    };
#define SELVANE_VIPS_NEED(fn) need(#fn, v.fn)
    SELVANE_VIPS_NEED(vips_block_untrusted_set);
    SELVANE_VIPS_NEED(vips_cache_set_max);
    SELVANE_VIPS_NEED(vips_concurrency_set);
    SELVANE_VIPS_NEED(vips_error_buffer);
    SELVANE_VIPS_NEED(vips_error_clear);
    SELVANE_VIPS_NEED(vips_thread_shutdown);
    SELVANE_VIPS_NEED(vips_jpegload_buffer);
    SELVANE_VIPS_NEED(vips_pngload_buffer);
    SELVANE_VIPS_NEED(vips_gifload_buffer);
    SELVANE_VIPS_NEED(vips_webpload_buffer);
    SELVANE_VIPS_NEED(vips_thumbnail_buffer);
    SELVANE_VIPS_NEED(vips_thumbnail_image);
    SELVANE_VIPS_NEED(vips_jpegsave_buffer);
    SELVANE_VIPS_NEED(vips_image_new_from_file);
    SELVANE_VIPS_NEED(vips_image_copy_memory);
    SELVANE_VIPS_NEED(vips_region_new);
    SELVANE_VIPS_NEED(vips_region_prepare);
    SELVANE_VIPS_NEED(vips_image_get_width);
    SELVANE_VIPS_NEED(vips_image_get_height);
    SELVANE_VIPS_NEED(vips_image_get_bands);
    SELVANE_VIPS_NEED(vips_image_get_format);
    SELVANE_VIPS_NEED(vips_format_sizeof);
    SELVANE_VIPS_NEED(vips_image_get_typeof);
    SELVANE_VIPS_NEED(vips_image_hasalpha);
    SELVANE_VIPS_NEED(vips_flatten);
    SELVANE_VIPS_NEED(vips_colourspace);
    SELVANE_VIPS_NEED(vips_cast_uchar);
    SELVANE_VIPS_NEED(vips_extract_band);
    SELVANE_VIPS_NEED(g_object_unref);
    SELVANE_VIPS_NEED(g_free);
#undef SELVANE_VIPS_NEED
    need("vips_init", init);
    if (missing) return fail(fmt::format("load libvips: {}: no symbol {}", SELVANE_VIPS_LIBRARY, missing));
    if (init("selvane") != 0) return fail(wrap("libvips did not start", v.takeError("vips_init failed")));
    // Every picture decoded here is small and decoded once: a pool of one
    // thread per core per decode and a cache of recent operations cost more
    // than the pixels (a scan decodes nine per video, several videos at
    // once), and the cache would answer a rewritten file with old pixels.
    // Callers spread their decodes over the cores themselves.
    v.vips_cache_set_max(0);
    v.vips_concurrency_set(1);
    return v;
}

}  // namespace

Error VipsLibrary::takeError(std::string_view fallback) const {
    std::string text = trim(vips_error_buffer());
    vips_error_clear();
    return Error(text.empty() ? std::string(fallback) : text);
}

Result<const VipsLibrary*> vipsLibrary() {
    static LoadedOnce<VipsLibrary> loaded(load);
    return loaded.get();
}

}  // namespace selvane::media
