#pragma once
// The refresh of the on-disk index cache after a CSV save, on a thread of
// its own: the entry of what the file held before goes, then the entry of
// the saved file (keyed by its digest, taken here after the save when its
// writer did not take it) is marked used when it
// exists, else the active sheet's indexes are streamed into it column by
// column. Each column's compact structures are copied under a reader hold
// of the handle's data lock, taken only when no writer waits, and a shared
// hold of the index manager's lock (finds go on meanwhile); the copy gives
// way to a writer that comes while it runs and is made again after it; their byte
// form is written with no lock held, each piece once the handle's readers are
// done, on a thread of lower priority. The cache's files (the finished
// file put in place, "meta.json", the register) are written holding no lock
// of the handle, as each write waits for the disk: the cache's folder locks
// keep its writers apart and its counters are atomic. A change of the table,
// another sheet, a newer save or the handle's end abandons it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "spreadsheet/services/cache/cache_files.h"

struct SpreadsheetWrapper;

namespace spreadsheet::c_api {

// What a save hands to the refresh; taken while the save still holds the
// data lock. Without a digest, the refresh takes it by reading the file
// (below the priority of the handle's users), and gives up when the file is
// no longer as `stamp` says it was saved.
struct SavedFile {
    std::string path;
    std::string digest;
    services::cache::FileStamp stamp;
};

// Starts the refresh for a file just written from the active sheet, ending
// a refresh still running first. The caller holds a side of dataLock.
void startIndexCacheRefresh(SpreadsheetWrapper* wrapper, SavedFile saved);
// Tells a running refresh to end, and answers it (null when none ran): its
// thread is joined when the answer is let go, which waits for the piece of
// work under way. The refresh asks whether it is to stop between pieces of a
// few milliseconds of work at most (a piece of a column's copy, of the byte
// form between two writes, one write, one piece of the flush), and leaves
// the removal of the file it gave up to the removals' thread; but a write or
// a flush may wait for the disk, so a closing table lets the answer go on
// the releases' thread, ahead of the handle's objects the refresh uses. The
// refresh never waits for dataLock, so the caller may hold it.
std::shared_ptr<void> stopIndexCacheRefresh(SpreadsheetWrapper* wrapper);
// Waits until the threads of the refreshes told to end have ended (the
// process's end), wherever their joins are.
void waitForStoppedIndexCacheRefreshes();
// Waits until no refresh runs (tests and benchmarks).
void waitForIndexCacheRefresh(SpreadsheetWrapper* wrapper);

// Tests: called on the refresh's thread at each point where it asks whether
// to stop, with the point's name and the refresh's stop flag (notified when
// set): "copy" between the pieces of a column's copy, "serialize" every few
// thousand entries of a structure's byte form, "write" before each piece of
// the file is written, "flush" before each piece of the flush. A
// refresh started afterwards takes the hook given last (none by default).
using IndexCacheRefreshHook = std::function<void(std::string_view point, const std::atomic<bool>& stopping)>;
void setIndexCacheRefreshHook(IndexCacheRefreshHook hook);

}  // namespace spreadsheet::c_api
