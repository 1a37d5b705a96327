// A paste of tab-separated text made on a worker: the text is split into
// values there, written as one undo step in slices with readers let in
// between, and the types of the columns it changed detected afterwards, so
// that the caller's thread only hands the text over.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_types.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/history/batch_command.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/thread_priority.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

using core::types::CellValue;

// Calls `field` with each field of the text and `endRow` after each row: a
// tab ends a field; a line feed, a carriage return, or both together end a
// row; a final line break adds no row.
template <typename Field, typename EndRow>
void forEachPastedField(std::string_view text, Field&& field, EndRow&& endRow) {
    size_t start = 0;
    bool rowOpen = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char unit = text[i];
        if (unit == '\t') {
            field(text.substr(start, i - start));
            start = i + 1;
            rowOpen = true;
        } else if (unit == '\n' || unit == '\r') {
            field(text.substr(start, i - start));
            endRow();
            if (unit == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
            rowOpen = false;
        }
    }
    if (start < text.size() || rowOpen) {
        field(text.substr(start));
        endRow();
    }
}

std::string_view trimSpaces(std::string_view field) {
    const size_t first = field.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return field.substr(first, field.find_last_not_of(' ') - first + 1);
}

// The text as a rectangle of values, row-major: as wide as its widest row,
// shorter rows ending in empty values; each field without its spaces at
// both ends, a field of nothing else an empty value.
struct PastedValues {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<CellValue> values;
};

PastedValues pastedValues(std::string_view text) {
    PastedValues pasted;
    int64_t fields = 0;
    forEachPastedField(
        text, [&](std::string_view) { ++fields; },
        [&] {
            pasted.width = std::max(pasted.width, fields);
            ++pasted.height;
            fields = 0;
        });
    pasted.values.resize(static_cast<size_t>(pasted.width * pasted.height));
    size_t row = 0, column = 0;
    forEachPastedField(
        text,
        [&](std::string_view field) {
            field = trimSpaces(field);
            if (!field.empty())
                pasted.values[row * static_cast<size_t>(pasted.width) + column] = CellValue::fromText(std::string(field));
            ++column;
        },
        [&] {
            ++row;
            column = 0;
        });
    return pasted;
}

// The paste's step under the writer side: the values queued in a batch
// named "Paste" and the batch made in slices (the readers read between
// them), then, after the readers had their turn, the changed columns'
// types detected.
int32_t pasteLocked(SpreadsheetWrapper* wrapper, AsyncOperation* op, int32_t row, int32_t column, PastedValues pasted) {
    if (!wrapper->activeSheet || !wrapper->historyService)
        return failWith(wrapper, SS_ERROR_NOT_INITIALIZED, "No active sheet");
    const int64_t rowLimit = static_cast<int64_t>(wrapper->activeSheet->getRowLimit());
    if (int64_t{column} + pasted.width > static_cast<int64_t>(storage::Sheet::kMaxColumns) ||
        int64_t{row} + pasted.height > rowLimit)
        return failWith(wrapper, SS_ERROR_OPERATION_FAILED, "Pasted data exceeds table boundaries.");
    auto& history = *wrapper->historyService;
    history.beginBatch("Paste");
    const int32_t queued =
        writeRangeLocked(*wrapper, row, column, static_cast<int32_t>(pasted.width), std::move(pasted.values));
    if (queued != SS_OK) {
        history.abandonBatch(0);
        return queued;
    }
    auto taken = history.takeBatch();
    if (!taken.isOk()) return failWith(wrapper, SS_ERROR_OPERATION_FAILED, taken.error.message);
    if (!taken.value()) return SS_OK;
    int32_t result = SS_OK;
    {
        SliceBreaks breaks(wrapper, &op->progress, taken.value()->cellColumns());
        result = runBatchLocked(wrapper, taken.value());
    }
    if (result != SS_OK) return result;
    wrapper->dataLock.yieldToReaders();
    detectColumnTypesLocked(*wrapper, nullptr);
    clearError(wrapper);
    return SS_OK;
}

// The worker of ss_paste_text_async: the text split without any lock, then
// the step in one turn of the writer side.
void pasteWorker(AsyncOperation* op, int32_t row, int32_t column, std::string text, std::shared_ptr<SaveTurn> turn) {
    std::optional<PastedValues> pasted;
    try {
        pasted = pastedValues(text);
    } catch (const std::bad_alloc&) {
    }
    std::string().swap(text);
    changeOnWorker(op, std::move(turn), changeOfCells("Pasting..."), [&](SpreadsheetWrapper& w) {
        if (!pasted) return failWith(&w, SS_ERROR_OPERATION_FAILED, "Out of memory");
        RedoTailAside tail(&w);
        return pasteLocked(&w, op, row, column, std::move(*pasted));
    });
}

}  // namespace

extern "C" {

int32_t ss_paste_text_async(SS_Spreadsheet* handle, int32_t row, int32_t column, const char* text,
                            AsyncOperation** out) {
    if (!handle || !text || !out) return SS_ERROR_NULL_POINTER;
    if (row < 0 || column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    if (!isValidUtf8Text(text)) return SS_ERROR_PARSE;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return launchOperation(wrapper, out, [&](AsyncOperation* op) {
        return startChangeWorker(pasteWorker, op, row, column, std::string(text),
                                            std::make_shared<SaveTurn>(wrapper));
    });
}

}  // extern "C"
