// Row collections: the handle's current set of physical rows gathered from
// the selection, the filter that shows only them, and the saved collections
// kept in memory for the life of the handle.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "c_api/spreadsheet_c_full/package.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

using Reader = std::shared_lock<HandleLock>;
using Writer = std::unique_lock<HandleLock>;

// Stores the error and hands back the same code, so that a caller can refuse a bad index in one
// return statement. The callers here hold the writer side when they use it.
int invalidIndex(SpreadsheetWrapper* w) {
    storeError(w, SS_ERROR_OUT_OF_BOUNDS, "Invalid collection index");
    return SS_ERROR_OUT_OF_BOUNDS;
}

// After the current collection changed: while its filter is on, the hidden
// rows follow it (the column filters and show-only-selected still apply).
void collectionChanged(SpreadsheetWrapper* w) {
    if (w->collectionFilterActive)
        reapplyRowFilters(w);
    else
        invalidateVisibleRows(w);
}

// The result is 64 bits wide but is held to the 32-bit range: a clock past 2147483647, reached in
// January 2038, yields that limit instead of a larger number.
int64_t nowUnixSeconds() {
    int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// Copies into a record the caller owns; each text is bounded by the size of its destination field.
// `saved` refers into the handle's list, so dataLock must be held until this returns.
void fillInfo(const SavedCollection& saved, SS_CollectionInfo& info) {
    copyTextOut(info.name, sizeof info.name, saved.name);
    copyTextOut(info.description, sizeof info.description, saved.description);
    copyTextOut(info.details, sizeof info.details, saved.details);
    info.row_count = saved.rows.size();
    info.created_at = saved.createdAt;
}

// Adds or removes the selected rows that are visible now, under the writer side.
template <typename Change>
void changeBySelection(SS_Spreadsheet* handle, Change&& change) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return;
    Writer guard(w->dataLock);
    clearError(w);
    // Without a sheet the earlier error is already cleared, but the collection stays as it was.
    if (!w->activeSheet) return;
    // The selection is asked for once, before the first change. Selected rows that are hidden are
    // neither added nor removed.
    for (int32_t row : selectedVisibleRowsLocked(w)) change(w->collectionRows, static_cast<uint64_t>(row));
    collectionChanged(w);
}

}  // namespace

extern "C" {

void ss_collection_add_selected(SS_Spreadsheet* handle) {
    // Rows are keys, so adding a row twice leaves one entry.
    changeBySelection(handle, [](auto& rows, uint64_t row) { rows[row] = true; });
}

void ss_collection_remove_selected(SS_Spreadsheet* handle) {
    // The entry itself goes rather than turning false, which keeps the size and the contains test
    // right; erasing a row that was not collected does nothing.
    changeBySelection(handle, [](auto& rows, uint64_t row) { rows.erase(row); });
}

void ss_collection_clear(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return;
    Writer guard(w->dataLock);
    clearError(w);
    w->collectionRows.clear();
    invalidateVisibleRows(w);
}

void ss_collection_toggle_filter(SS_Spreadsheet* handle, bool active) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return;
    Writer guard(w->dataLock);
    clearError(w);
    // Set before the filters are reapplied, so that the rows are judged by the new state.
    w->collectionFilterActive = active;
    // On: only collected rows that the other filters let through show.
    // Off: rows come back as far as the column filters and show-only-selected
    // let them.
    reapplyRowFilters(w);
}

size_t ss_collection_size(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return 0;
    Reader guard(w->dataLock);
    // Counts collected rows whether or not they are showing now.
    return w->collectionRows.size();
}

bool ss_collection_contains(SS_Spreadsheet* handle, size_t row) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return false;
    Reader guard(w->dataLock);
    return w->collectionRows.contains(static_cast<uint64_t>(row));
}

int ss_collection_is_filter_active(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return 0;
    Reader guard(w->dataLock);
    return w->collectionFilterActive ? 1 : 0;
}

int ss_collection_save(SS_Spreadsheet* handle, const char* name, const char* description, const char* details) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !name) return SS_ERROR_NULL_POINTER;
    Writer guard(w->dataLock);
    clearError(w);
    // The checks come before anything is built, so a refused save leaves the saved list unchanged.
    if (!isValidUtf8Text(name) || !isValidUtf8Text(description) || !isValidUtf8Text(details)) return invalidUtf8(w);
    if (w->collectionRows.empty()) {
        storeError(w, SS_ERROR_OPERATION_FAILED, "Collection is empty");
        return SS_ERROR_OPERATION_FAILED;
    }
    SavedCollection saved;
    saved.name = name;
    saved.description = description ? description : "";
    saved.details = details ? details : "";
    // A copy: later changes to the current collection do not reach the saved one.
    saved.rows = w->collectionRows;
    saved.createdAt = nowUnixSeconds();
    // Appended last, so with two collections saved the new one gets index 2. Names are not
    // compared; saving the same name twice keeps both.
    w->savedCollections.push_back(std::move(saved));
    return SS_OK;
}

int ss_collection_load(SS_Spreadsheet* handle, size_t index, bool replace) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    Writer guard(w->dataLock);
    clearError(w);
    // Checked before the clear below, so a bad index does not cost the caller the current
    // collection.
    if (index >= w->savedCollections.size()) return invalidIndex(w);
    // Without `replace` the saved rows are merged in: current rows 2 and 5 with saved rows 5 and 9
    // give 2, 5 and 9. With it, only 5 and 9 remain.
    if (replace) w->collectionRows.clear();
    for (const auto& [row, present] : w->savedCollections[index].rows)
        if (present) w->collectionRows[row] = true;
    collectionChanged(w);
    return SS_OK;
}

size_t ss_collection_history_count(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return 0;
    Reader guard(w->dataLock);
    return w->savedCollections.size();
}

int ss_collection_history_delete(SS_Spreadsheet* handle, size_t index) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return SS_ERROR_NULL_POINTER;
    Writer guard(w->dataLock);
    clearError(w);
    if (index >= w->savedCollections.size()) return invalidIndex(w);
    // Later entries move down by one: after deleting index 1, the former index 2 is 1, so indexes
    // a caller kept must be read again. The current collection is untouched, even if it was loaded
    // from this entry.
    w->savedCollections.erase(w->savedCollections.begin() + static_cast<std::ptrdiff_t>(index));
    return SS_OK;
}

void ss_collection_history_clear(SS_Spreadsheet* handle) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w) return;
    Writer guard(w->dataLock);
    clearError(w);
    w->savedCollections.clear();
}

bool ss_collection_history_get_info(SS_Spreadsheet* handle, size_t index, SS_CollectionInfo* out) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !out) return false;
    Reader guard(w->dataLock);
    // A bad index is told only by the false result; no error is stored, and `out` is left
    // unwritten.
    if (index >= w->savedCollections.size()) return false;
    fillInfo(w->savedCollections[index], *out);
    return true;
}

void ss_collection_history_list(SS_Spreadsheet* handle, SS_CollectionListCallback fn, void* user_data) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !fn) return;
    // Held through every callback, so `fn` must not call a function that takes the writer side of
    // the same handle, such as rename or delete.
    Reader guard(w->dataLock);
    for (size_t index = 0; index < w->savedCollections.size(); ++index) {
        SS_CollectionInfo info;
        std::memset(&info, 0, sizeof info);
        fillInfo(w->savedCollections[index], info);
        // The record lives only for this pass of the loop; `fn` must copy what it wants to keep.
        // The index is the one that load, rename and delete take, as long as the list does not
        // change.
        fn(index, &info, user_data);
    }
}

int ss_collection_history_rename(SS_Spreadsheet* handle, size_t index, const char* name) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !name) return SS_ERROR_NULL_POINTER;
    Writer guard(w->dataLock);
    clearError(w);
    if (!isValidUtf8Text(name)) return invalidUtf8(w);
    if (index >= w->savedCollections.size()) return invalidIndex(w);
    // Only the name changes; the rows, the creation time and the position in the list stay.
    w->savedCollections[index].name = name;
    return SS_OK;
}

}  // extern "C"
