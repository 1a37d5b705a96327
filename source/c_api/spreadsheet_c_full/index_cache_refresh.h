#pragma once
// The refresh of the on-disk index cache after a CSV save, on a thread of
// its own: the entry of what the file held before goes, then the entry of
// the saved file (keyed by the digest its writer took) is marked used when it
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

#include <cstdint>
#include <string>

struct SpreadsheetWrapper;

namespace spreadsheet::c_api {

// What a save hands to the refresh; taken while the save still holds the data lock.
struct SavedFile {
    std::string path;
    std::string digest;
};

// Starts the refresh for a file just written from the active sheet, ending
// a refresh still running first. The caller holds a side of dataLock.
void startIndexCacheRefresh(SpreadsheetWrapper* wrapper, SavedFile saved);
// Ends a running refresh and waits for its thread (which never waits for
// dataLock, so the caller may hold it).
void stopIndexCacheRefresh(SpreadsheetWrapper* wrapper);
// Waits until no refresh runs (tests and benchmarks).
void waitForIndexCacheRefresh(SpreadsheetWrapper* wrapper);

}  // namespace spreadsheet::c_api
