// Replace-all's command: captured cells, one batch write and its undo.

#include "spreadsheet/history/replace_all_command.h"

#include <utility>

#include "spreadsheet/history/command_support.h"

namespace spreadsheet::history {

bool ReplaceAllCommand::execute() {
    // The new values first, as the column's typing stores them.
    std::vector<std::pair<CellAddress, CellValue>> writes;
    std::vector<size_t> positions;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const Cell& record = captured[i].record;
        if (record.isEmpty()) continue;
        const std::string before = record.value.toString();
        std::string after = replaceText(before, search, replacement, caseSensitive);
        if (after == before) continue;
        writes.emplace_back(addresses[i], sheet->convertForColumn(addresses[i], CellValue::fromText(std::move(after))));
        positions.push_back(i);
    }
    // A refused address leaves every cell as it was; a write that raises
    // puts back the cells of the batch.
    const bool done = applyOrRestore([&] { return sheet->setCellValues(writes).isOk(); }, [&] { restore(positions); });
    if (!done) return false;
    changed = std::move(positions);
    executed = true;
    return true;
}

bool ReplaceAllCommand::undo() {
    restore(changed);
    return true;
}

void ReplaceAllCommand::restore(const std::vector<size_t>& indices) {
    // The replace wrote values only: a plain cell gets its old value back in
    // the batch. A formula, or a style that an emptied cell lost, is put
    // back cell by cell.
    std::vector<std::pair<CellAddress, CellValue>> values;
    std::vector<size_t> whole;
    values.reserve(indices.size());
    for (size_t i : indices) {
        if (captured[i].formula.empty() && captured[i].record.style == core::CellStyle()) {
            values.emplace_back(addresses[i], captured[i].record.value);
        } else {
            whole.push_back(i);
        }
    }
    sheet->setCellValues(values);
    // As in the batch, the indexes are only marked out of date.
    IndexingPause pause(*sheet, !whole.empty(), false);
    for (size_t i : whole) restoreCell(*sheet, addresses[i], captured[i]);
}

}  // namespace spreadsheet::history
