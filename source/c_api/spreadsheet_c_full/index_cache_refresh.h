#pragma once
// The refresh of the on-disk index cache after a CSV save, on a thread of
// its own: the entry of the saved file (keyed by the digest its writer took)
// is marked used when it exists, else the active sheet's indexes are streamed
// into it column by column. Each column is read under a reader hold of the
// handle's data lock taken only when no writer waits; the finished file is
// put in place under a short writer hold. A change of the table, another
// sheet, a newer save or the handle's end abandons it.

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
