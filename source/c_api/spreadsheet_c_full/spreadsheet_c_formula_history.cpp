// The formula histories of a handle: formulas entered per column for the
// formula row and for formula columns, read as JSON and kept in step with
// column inserts and deletes.

#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/formula/formula_history.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using services::formula::FormulaHistoryEntry;
using services::formula::FormulaHistoryManager;
using nlohmann::json;

namespace {

constexpr const char* kNoManager = "Formula history manager not initialized";

// The two histories of the manager, and the handle's cells that follow them.
enum class History { FormulaRow, FormulaColumn };

// Runs `body` with the handle's history manager under one side of dataLock;
// -8 without a manager, engine failures stored as -8 with their message.
template <typename Guard, typename Body>
int32_t withHistory(SS_Spreadsheet* handle, Body&& body) {
    // The handle is dereferenced without a test here, so callers must refuse a null handle first.
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<Guard>(wrapper, SS_ERROR_NOT_INITIALIZED, "", [&] {
        // The manager is looked up under the lock and handed on as a reference, which the body
        // must not keep beyond the call.
        if (!wrapper->formulaHistory) {
            storeError(wrapper, SS_ERROR_NOT_INITIALIZED, kNoManager);
            return static_cast<int32_t>(SS_ERROR_NOT_INITIALIZED);
        }
        return body(wrapper, *wrapper->formulaHistory);
    });
}

// A number read from the manager, or -1 for a missing handle or manager and
// on failure; the last error is left as it is.
template <typename Read>
int32_t readNumber(SS_Spreadsheet* handle, Read&& read) {
    // Unlike the exports built on withHistory, a failure here shows only in the return value.
    // Since -1 is the failure mark, a count of 0 still means an existing but empty history.
    if (!handle) return -1;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    ReadGuard guard(wrapper->dataLock);
    try {
        return wrapper->formulaHistory ? read(*wrapper->formulaHistory) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

// JSON text without white space, keys in ascending order; bytes that are not
// UTF-8 are replaced rather than refused.
std::string jsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Entries keep the order in which the manager returns them, and an empty list gives the text []
// instead of an error.
std::string historyJson(const std::vector<FormulaHistoryEntry>& entries) {
    json out = json::array();
    for (const FormulaHistoryEntry& entry : entries) {
        // The nested braces become one JSON object because each inner pair starts with a string
        // key. The keys result and type come from resultValue and resultType, so renaming those
        // fields leaves the JSON unchanged, while renaming a key changes what callers read.
        out.push_back({{"columnIndex", entry.columnIndex},
                       {"columnName", entry.columnName},
                       {"formula", entry.formula},
                       {"result", entry.resultValue},
                       {"timestamp", entry.timestamp},
                       {"type", entry.resultType}});
    }
    return jsonText(out);
}

// Copies the JSON and its NUL, or stores -17 and leaves the buffer untouched.
int32_t writeJson(SpreadsheetWrapper* wrapper, const std::string& text, char* buffer, int32_t size) {
    // The NUL needs room too, so the 2 characters of [] require a size of 3. Callers refuse sizes
    // below 1 beforehand, because a negative size would turn into a huge unsigned number here and
    // pass the test.
    if (text.size() >= static_cast<size_t>(size)) {
        storeError(wrapper, SS_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
        return SS_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return SS_OK;
}

// Common body of both add exports; only the manager method differs by history. The formula is
// required, while the name, result and type may be null and are then recorded as empty text.
int32_t addFormula(SS_Spreadsheet* handle, History which, int32_t column, const char* columnName,
                   const char* formula, const char* result, const char* type) {
    if (!handle || !formula) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    return withHistory<WriteGuard>(handle, [&](SpreadsheetWrapper* wrapper, FormulaHistoryManager& history) {
        // The texts are checked before the manager is called, so a refused one adds no entry.
        for (const char* text : {columnName, formula, result, type})
            if (!isValidUtf8Text(text)) return invalidUtf8(wrapper);
        // Building a std::string from a null pointer is undefined, hence the detour for the
        // optional texts.
        auto orEmpty = [](const char* text) { return std::string(text ? text : ""); };
        if (which == History::FormulaRow)
            history.addFormulaRowFormula(column, orEmpty(columnName), formula, orEmpty(result), orEmpty(type));
        else
            history.addFormulaColumnFormula(column, orEmpty(columnName), formula, orEmpty(result), orEmpty(type));
        return static_cast<int32_t>(SS_OK);
    });
}

// Serves both get exports. It changes nothing in the manager, so the shared side of the lock is
// enough, and the JSON is built and copied while that lock is still held.
int32_t getHistory(SS_Spreadsheet* handle, History which, int32_t column, char* buffer, int32_t size,
                   int32_t maxEntries) {
    if (!handle || !buffer) return SS_ERROR_NULL_POINTER;
    if (size < 1) return SS_ERROR_INVALID_RANGE;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    return withHistory<ReadGuard>(handle, [&](SpreadsheetWrapper* wrapper, FormulaHistoryManager& history) {
        // Zero and negative limits are merged into 0, so the manager is never passed a negative
        // number: 5 stays 5, and -3 becomes 0.
        const int32_t limit = maxEntries > 0 ? maxEntries : 0;
        auto entries = which == History::FormulaRow ? history.getFormulaRowHistory(column, limit)
                                                    : history.getFormulaColumnHistory(column, limit);
        return writeJson(wrapper, historyJson(entries), buffer, size);
    });
}

// Lists the columns the manager reports for the chosen history as a JSON array. When the buffer is
// too small nothing is copied, and the caller can repeat the call with a larger one.
int32_t listColumns(SS_Spreadsheet* handle, History which, char* buffer, int32_t size) {
    if (!handle || !buffer) return SS_ERROR_NULL_POINTER;
    if (size < 1) return SS_ERROR_INVALID_RANGE;
    return withHistory<ReadGuard>(handle, [&](SpreadsheetWrapper* wrapper, FormulaHistoryManager& history) {
        auto columns = which == History::FormulaRow ? history.listFormulaRowColumns()
                                                    : history.listFormulaColumnColumns();
        return writeJson(wrapper, jsonText(json(columns)), buffer, size);
    });
}

// Empties one column's history, or all of the chosen kind for -1. The other kind and the formulas
// currently set in the handle's cells stay as they are.
int32_t clearHistory(SS_Spreadsheet* handle, History which, int32_t column) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return withHistory<WriteGuard>(handle, [&](SpreadsheetWrapper* wrapper, FormulaHistoryManager& history) {
        // The test sits inside the locked body, not beside the null check, so that its message can
        // be stored in the handle.
        if (column < -1) {
            storeError(wrapper, SS_ERROR_OUT_OF_BOUNDS, "Column must be -1 (every column) or a column index");
            return static_cast<int32_t>(SS_ERROR_OUT_OF_BOUNDS);
        }
        if (which == History::FormulaRow) {
            if (column == -1)
                history.clearAll();
            else
                history.clearColumn(column);
        } else {
            if (column == -1)
                history.clearAllFormulaColumnHistories();
            else
                history.clearFormulaColumnHistory(column);
        }
        return static_cast<int32_t>(SS_OK);
    });
}

// Moves the cells of a map keyed by column after an insert (+1) or delete
// (-1) at position; `what` names them in the log.
template <typename Cell, typename Moved>
void rekeyColumns(std::unordered_map<int32_t, Cell>& cells, int32_t position, int32_t offset, const char* what,
                  Moved&& moved) {
    // Cells move into a new map because shifting in place could land on a key not yet moved: with
    // columns 3 and 4 and an insert at 3, the cell of 3 would meet the one still stored under 4.
    std::unordered_map<int32_t, Cell> shifted;
    shifted.reserve(cells.size());
    // An insert at 2 turns columns 1, 2 and 5 into 1, 3 and 6. A delete at 2 keeps 1, drops 2 and
    // moves 5 to 4. Dropping the deleted column frees its key for the next one, so two cells
    // cannot end up with the same target.
    for (auto& [column, cell] : cells) {
        if (column < position) {
            shifted.emplace(column, std::move(cell));
        } else if (column == position && offset == -1) {
            logLine(core::types::formatText("[%s] Removed formula for deleted column %d", what, column));
        } else {
            const int32_t target = column + offset;
            // The callback runs before the cell is moved into the new map, so it can still update
            // a column number held inside the cell.
            moved(cell, target);
            shifted.emplace(target, std::move(cell));
            logLine(core::types::formatText("[%s] Shifted column %d → %d", what, column, target));
        }
    }
    cells = std::move(shifted);
}

// Moves the manager's history and the handle's cells under one exclusive lock, so a reader holding
// the lock cannot find one shifted and the other not. Each call covers one history only; a column
// insert or delete needs both shift exports to keep both kinds in step.
int32_t shiftColumns(SS_Spreadsheet* handle, History which, int32_t position, int32_t offset) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (position < 0) return SS_ERROR_OUT_OF_BOUNDS;
    return withHistory<WriteGuard>(handle, [&](SpreadsheetWrapper* wrapper, FormulaHistoryManager& history) {
        // Only single steps are accepted, because rekeyColumns treats -1 as the removal of exactly
        // one column and moves the others by the same offset.
        if (offset != 1 && offset != -1) {
            storeError(wrapper, SS_ERROR_INVALID_RANGE, "Offset must be +1 (insert) or -1 (delete)");
            return static_cast<int32_t>(SS_ERROR_INVALID_RANGE);
        }
        if (which == History::FormulaRow) {
            history.shiftColumns(position, offset);
            // Formula row cells need no update beyond their new key, hence the empty callback.
            rekeyColumns(wrapper->formulaRowCells, position, offset, "FormulaRow", [](FormulaRowCell&, int32_t) {});
            logLine(core::types::formatText("[API] Columns shifted at position %d by %d", position, offset));
        } else {
            history.shiftFormulaColumns(position, offset);
            // A formula column cell repeats its map key in its column field, as
            // ss_formula_column_set writes it, so the two have to change together.
            rekeyColumns(wrapper->formulaColumnCells, position, offset, "FormulaColumn",
                         [](FormulaColumnCell& cell, int32_t target) { cell.column = target; });
            logLine(core::types::formatText("[API] Formula Column history shifted at position %d by %d", position,
                                            offset));
        }
        return static_cast<int32_t>(SS_OK);
    });
}

// A limit below 1 is refused before the lock is taken, so the manager receives only positive
// limits.
int32_t setLimit(SS_Spreadsheet* handle, History which, int32_t max) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    if (max < 1) return SS_ERROR_INVALID_RANGE;
    return withHistory<WriteGuard>(handle, [&](SpreadsheetWrapper*, FormulaHistoryManager& history) {
        // The manager names the formula column history's limit per row and the other one per
        // column; this branch maps the enum to the matching setter.
        if (which == History::FormulaRow)
            history.setMaxHistoryPerColumn(max);
        else
            history.setMaxHistoryPerRow(max);
        return static_cast<int32_t>(SS_OK);
    });
}

}  // namespace

extern "C" {

// Records an entry in the history only; the formula set in the handle's cells is not changed by
// this call.
int32_t ss_formula_history_add(SS_Spreadsheet* handle, int32_t column, const char* columnName, const char* formula,
                               const char* result, const char* type) {
    return addFormula(handle, History::FormulaRow, column, columnName, formula, result, type);
}

int32_t ss_formula_history_get(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t size,
                               int32_t maxEntries) {
    return getHistory(handle, History::FormulaRow, column, buffer, size, maxEntries);
}

int32_t ss_formula_history_list_columns(SS_Spreadsheet* handle, char* buffer, int32_t size) {
    return listColumns(handle, History::FormulaRow, buffer, size);
}

// Pass -1 to clear every column; clearHistory refuses anything lower.
int32_t ss_formula_history_clear(SS_Spreadsheet* handle, int32_t column) {
    return clearHistory(handle, History::FormulaRow, column);
}

// Asks the manager to write its histories out. It takes the exclusive side like the calls that
// change the history, and an exception from the manager is reported through withHistory.
int32_t ss_formula_history_save(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    return withHistory<WriteGuard>(handle, [](SpreadsheetWrapper*, FormulaHistoryManager& history) {
        history.save();
        return static_cast<int32_t>(SS_OK);
    });
}

int32_t ss_formula_history_count(SS_Spreadsheet* handle) {
    return readNumber(handle, [](FormulaHistoryManager& history) {
        // The total is a size_t, so it is capped at INT32_MAX before the cast; a larger count
        // would otherwise be able to turn negative and look like the -1 of a failure.
        return static_cast<int32_t>(std::min<size_t>(history.totalEntryCount(), INT32_MAX));
    });
}

// Position is the zero-based column inserted or deleted, with offset +1 or -1. On a delete, the
// formula row cell at that position is removed.
int32_t ss_formula_history_columns_shifted(SS_Spreadsheet* handle, int32_t position, int32_t offset) {
    return shiftColumns(handle, History::FormulaRow, position, offset);
}

int32_t ss_formula_history_set_max_per_column(SS_Spreadsheet* handle, int32_t max) {
    return setLimit(handle, History::FormulaRow, max);
}

// Answers -1 when there is no handle or manager, which cannot be mistaken for a limit set through
// the matching setter, as that accepts only 1 and above.
int32_t ss_formula_history_get_max_per_column(SS_Spreadsheet* handle) {
    return readNumber(handle, [](FormulaHistoryManager& history) { return history.getMaxHistoryPerColumn(); });
}

// Adds to the formula column history by hand; ss_formula_column_set also adds an entry there
// itself, with the type column_formula and an empty result.
int32_t ss_formula_column_history_add(SS_Spreadsheet* handle, int32_t column, const char* columnName,
                                      const char* formula, const char* result, const char* type) {
    return addFormula(handle, History::FormulaColumn, column, columnName, formula, result, type);
}

int32_t ss_formula_column_history_get(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t size,
                                      int32_t maxEntries) {
    return getHistory(handle, History::FormulaColumn, column, buffer, size, maxEntries);
}

int32_t ss_formula_column_history_list_columns(SS_Spreadsheet* handle, char* buffer, int32_t size) {
    return listColumns(handle, History::FormulaColumn, buffer, size);
}

int32_t ss_formula_column_history_clear(SS_Spreadsheet* handle, int32_t column) {
    return clearHistory(handle, History::FormulaColumn, column);
}

// Besides the history, this moves the stored formula column cells together with the results they
// hold.
int32_t ss_formula_column_history_columns_shifted(SS_Spreadsheet* handle, int32_t position, int32_t offset) {
    return shiftColumns(handle, History::FormulaColumn, position, offset);
}

int32_t ss_formula_column_history_set_max_per_row(SS_Spreadsheet* handle, int32_t max) {
    return setLimit(handle, History::FormulaColumn, max);
}

int32_t ss_formula_column_history_get_max_per_row(SS_Spreadsheet* handle) {
    return readNumber(handle, [](FormulaHistoryManager& history) { return history.getMaxHistoryPerRow(); });
}

}  // extern "C"
