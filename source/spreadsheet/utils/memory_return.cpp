#include "spreadsheet/utils/memory_return.h"

#include <malloc.h>

#include <cstddef>
#include <mutex>

namespace spreadsheet::utils {

namespace {

// The allocator's own default for its fast lists: blocks of up to 64 words.
constexpr int kDefaultFastBytes = static_cast<int>(64 * sizeof(size_t) / 4);
// While releasing: a heap's free end goes back once it passes this, all but
// the part kept for the next allocations: enough for a drawing surface of a
// window, which the window's thread allocates and frees as it paints and
// which would otherwise be faulted in anew for every paint meanwhile.
constexpr int kTrimWhileReleasing = 128 * 1024;
constexpr int kKeptWhileReleasing = 8 * 1024 * 1024;
// The allocator's own default for the part kept.
constexpr int kDefaultKept = 128 * 1024;
// Afterwards the allocator's thresholds stay fixed (setting one stops it
// from raising them itself): at the values it rises to on its own once a
// long table has come and gone, so that large blocks come from the heaps
// and are reused there rather than mapped and faulted in anew each time.
constexpr int kMapAbove = 32 * 1024 * 1024;
constexpr int kTrimAfterwards = 2 * kMapAbove;

// Serialises the scopes' switches of the allocator's settings. Taken alone:
// only the allocator's own locks (inside mallopt and malloc_trim) are taken
// while it is held.
std::mutex& scopesMutex() {
    static std::mutex mutex;
    return mutex;
}

int g_openScopes = 0;           // guarded by scopesMutex()
bool g_returnTheRest = false;   // a scope open since none were open asked for the walk; guarded by scopesMutex()

}  // namespace

MemoryReturnScope::MemoryReturnScope(bool returnTheRest) {
    const std::lock_guard lock(scopesMutex());
    g_returnTheRest = g_returnTheRest || returnTheRest;
    if (g_openScopes++ > 0) return;
    ::mallopt(M_MXFAST, 0);
    ::mallopt(M_TOP_PAD, kKeptWhileReleasing);
    ::mallopt(M_TRIM_THRESHOLD, kTrimWhileReleasing);
}

MemoryReturnScope::~MemoryReturnScope() {
    const std::lock_guard lock(scopesMutex());
    if (--g_openScopes > 0) return;
    if (g_returnTheRest) ::malloc_trim(kKeptWhileReleasing);
    g_returnTheRest = false;
    ::mallopt(M_MXFAST, kDefaultFastBytes);
    ::mallopt(M_TOP_PAD, kDefaultKept);
    ::mallopt(M_MMAP_THRESHOLD, kMapAbove);
    ::mallopt(M_TRIM_THRESHOLD, kTrimAfterwards);
}

}  // namespace spreadsheet::utils
