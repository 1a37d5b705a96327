// The handle's on-disk index cache through the C interface: switched on and
// off, its counters, clean-up by age, clearing and its root folder.

#include <cstring>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/services/cache/index_cache.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

// One call on the handle's cache under dataLock (`Lock` picks the side);
// the last error is cleared first, an engine exception stored as -8.
template <typename Lock, typename Body>
int32_t withCache(SS_Spreadsheet* handle, Body&& body) {
    // A null handle must be refused before this point, as each export here does: the wrapper is
    // dereferenced on the next line, outside the try.
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // Taken before the try, so the lock is still held in the catch when the error text is written
    // to the handle.
    Lock guard(wrapper->dataLock);
    try {
        clearError(wrapper);
        if (!wrapper->indexCacheManager) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, "Index cache not initialized");
            return SS_ERROR_NOT_INITIALIZED;
        }
        body(*wrapper->indexCacheManager);
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

using Writer = std::unique_lock<HandleLock>;
using Reader = std::shared_lock<HandleLock>;

}  // namespace

extern "C" {

int32_t ss_cache_set_enabled(SS_Spreadsheet* handle, int32_t enabled) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return withCache<Writer>(handle, [&](services::cache::IndexCacheManager& cache) { cache.setEnabled(enabled != 0); });
}

// Goes round withCache: the handle's last error stays as it was, and a handle without a cache
// manager answers 0, the same as a cache that is switched off, rather than an error.
int32_t ss_cache_is_enabled(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    Reader guard(wrapper->dataLock);
    try {
        return wrapper->indexCacheManager && wrapper->indexCacheManager->isEnabled() ? 1 : 0;
    } catch (const std::exception&) {
        return SS_ERROR_NULL_POINTER;
    }
}

// The record is filled after getStats has returned, so on a missing manager or an exception the
// caller's struct keeps its former contents. The three counts are narrowed to 32 bits; the byte
// total is not.
int32_t ss_cache_get_stats(SS_Spreadsheet* handle, SS_IndexCacheStats* out) {
    if (!handle || !out) return SS_ERROR_NULL_POINTER;
    return withCache<Reader>(handle, [&](services::cache::IndexCacheManager& cache) {
        auto stats = cache.getStats();
        out->entry_count = static_cast<int32_t>(stats.entryCount);
        out->total_size_bytes = stats.totalSizeBytes;
        out->last_cleanup = stats.lastCleanup;
        out->hits = static_cast<int32_t>(stats.hits);
        out->misses = static_cast<int32_t>(stats.misses);
    });
}

int32_t ss_cache_cleanup(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return withCache<Writer>(handle, [](services::cache::IndexCacheManager& cache) { cache.cleanup(); });
}

int32_t ss_cache_clear(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return withCache<Writer>(handle, [](services::cache::IndexCacheManager& cache) { cache.clearAll(); });
}

// A size below 1 is refused because not even a terminator would fit. The buffer is zeroed before
// the folder is asked for, so an exception there leaves an empty text; without a cache manager the
// body does not run and the buffer is untouched.
int32_t ss_cache_get_root_dir(SS_Spreadsheet* handle, char* buffer, int32_t size) {
    if (!handle || !buffer || size < 1) return SS_ERROR_NULL_POINTER;
    return withCache<Reader>(handle, [&](services::cache::IndexCacheManager& cache) {
        std::memset(buffer, 0, static_cast<size_t>(size));
        copyTextOut(buffer, static_cast<size_t>(size), cache.getRootDir().string());
    });
}

}  // extern "C"
