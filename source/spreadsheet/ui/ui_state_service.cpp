/*
 * Fronts a selection service and a named ranges service, and turns their exceptions into failed
 * Results that carry a prefix naming the operation. The freeze counts, font size, display flag and
 * last active cell are held here, while the selection and the named ranges live in the two
 * services. Mutating calls mostly run inside guarded and reach a service through selection() or
 * namedRanges(), which throw when it is absent; plain queries fall back to default values instead.
 * A1 text is parsed first and then passed to the typed method. exportState and importState carry
 * the whole state across in one snapshot.
 */
#include "spreadsheet/ui/ui_state_service.h"

#include <exception>
#include <utility>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::ui {

using core::errors::EngineException;
using core::types::printLine;

namespace {

// The refusal messages in setFreezePanes and setFontSize spell these limits out as literal text,
// so a changed value has to be changed there too.
constexpr uint64_t kMaxFreeze = 1000;
constexpr float kMinFontSize = 6.0f;
constexpr float kMaxFontSize = 72.0f;

// Runs the action; an exception becomes a failure of the prefix and its message.
template <typename Action>
auto guarded(const char* prefix, Action&& action) -> decltype(action()) {
    using R = decltype(action());
    // Only exceptions derived from std::exception become results; anything else passes through to
    // the caller.
    try {
        // A failure the action returns itself comes back unchanged, without the prefix. Only
        // thrown messages get it.
        return action();
    } catch (const std::exception& e) {
        return R::err(prefix + std::string(e.what()));
    }
}

// An exception's message with where it was raised, when the engine recorded that.
std::string exceptionInfo(const std::exception& e) {
    // The pointer form of dynamic_cast yields null for other exception types, which then fall
    // through to the bare message.
    if (const auto* engine = dynamic_cast<const EngineException*>(&e))
        return std::string(engine->what()) + " (" + engine->file() + ":" + std::to_string(engine->line()) + ")";
    return e.what();
}

}  // namespace

// Throws rather than returning null, so an action run inside guarded needs no check of its own:
// selectAll without a service yields an err that starts with "Failed to select all: ". Calls made
// outside guarded let the exception out.
SelectionService& UIStateService::selection() const {
    if (!selectionService_) throw EngineException("selectionService is null");
    return *selectionService_;
}

NamedRangesService& UIStateService::namedRanges() const {
    if (!namedRangesService_) throw EngineException("namedRangesService is null");
    return *namedRangesService_;
}

CellAddress UIStateService::getActiveCell() const {
    return selectionService_ ? selectionService_->getActiveCell() : CellAddress();
}

Result<void> UIStateService::setActiveCell(const CellAddress& address) {
    printLine("[D] UIStateService.setActiveCell: ENTER addr=(%d, %d)", address.row.value, address.column.value);
    printLine("[D] this=%p", static_cast<const void*>(this));
    printLine("[D] selectionService=%p", static_cast<const void*>(selectionService_.get()));
    // Tested here rather than through selection(), so this failure carries no "Failed to set
    // active cell: " prefix.
    if (!selectionService_) {
        printLine("[D] ERROR: selectionService is NULL!");
        return Result<void>::err("selectionService is null");
    }
    try {
        printLine("[D] selectionService is valid, calling setActiveCell...");
        printLine("[D] About to call selectionService.setActiveCell...");
        selectionService_->setActiveCell(address);
        printLine("[D] selectionService.setActiveCell returned successfully");
        printLine("[D] Setting lastActiveCell...");
        // Assigned only after the service has accepted the cell; if the call above throws, the
        // previously remembered cell stays.
        lastActiveCell_ = address;
        printLine("[D] lastActiveCell set successfully");
        printLine("[D] Creating Result.ok()...");
        Result<void> ok = Result<void>::ok();
        printLine("[D] Result.ok() created, returning...");
        return ok;
    } catch (const std::exception& e) {
        printLine("[D] EXCEPTION in setActiveCell: %s", e.what());
        printLine("[D] Exception info: %s", exceptionInfo(e).c_str());
        return Result<void>::err("Failed to set active cell: " + std::string(e.what()));
    } catch (...) {
        printLine("[D] FATAL ERROR in setActiveCell: %s", "unknown error");
        printLine("[D] Error info: %s", "not an exception of the engine or the standard library");
        // Rethrown after logging, so a caller can still see an exception from here despite the
        // Result return type.
        throw;
    }
}

Result<void> UIStateService::setActiveCellA1(std::string_view text) {
    CellAddress address;
    // The try covers the parse alone. A failure of the service is then reported by setActiveCell
    // in its own words and not as an invalid address.
    try {
        address = core::types::parseCellAddress(text);
    } catch (const std::exception& e) {
        return Result<void>::err("Invalid cell address: " + std::string(e.what()));
    }
    return setActiveCell(address);
}

CellRange UIStateService::getSelection() const {
    return selectionService_ ? selectionService_->getSelection() : CellRange();
}

// Leaves lastActiveCell_ alone, as do the other selection calls that go through guarded, except
// moveActiveCell.
Result<void> UIStateService::setSelection(const CellRange& range) {
    return guarded("Failed to set selection: ", [&] {
        selection().setSelection(range);
        return Result<void>::ok();
    });
}

Result<void> UIStateService::setSelectionA1(std::string_view text) {
    CellRange range;
    try {
        range = core::types::parseCellRange(text);
    } catch (const std::exception& e) {
        return Result<void>::err("Invalid range: " + std::string(e.what()));
    }
    return setSelection(range);
}

Result<void> UIStateService::selectAll() {
    return guarded("Failed to select all: ", [&] {
        selection().selectAll();
        return Result<void>::ok();
    });
}

Result<void> UIStateService::selectRow(uint64_t row) {
    return guarded("Failed to select row: ", [&] {
        selection().selectRow(row);
        return Result<void>::ok();
    });
}

Result<void> UIStateService::selectColumn(uint64_t column) {
    return guarded("Failed to select column: ", [&] {
        selection().selectColumn(column);
        return Result<void>::ok();
    });
}

bool UIStateService::isCellSelected(const CellAddress& address) const {
    // Without a service no cell counts as selected, A1 included, although getActiveCell then
    // answers with A1.
    return selectionService_ && selectionService_->isCellSelected(address);
}

bool UIStateService::isCellSelectedA1(std::string_view text) const {
    // Here the try spans the query as well as the parse, so a std::exception thrown by the service
    // also reads as false.
    try {
        return isCellSelected(core::types::parseCellAddress(text));
    } catch (const std::exception&) {
        return false;
    }
}

Result<void> UIStateService::addNamedRange(std::string_view name, const std::string& reference) {
    return guarded("Failed to add named range: ", [&] {
        // The service signals a refusal by returning false and other trouble by throwing. The
        // first gets this fixed text, the second the prefix and the exception's message.
        if (!namedRanges().addNamedRange(name, reference))
            return Result<void>::err("Failed to add named range: invalid name or range already exists");
        return Result<void>::ok();
    });
}

Result<std::string> UIStateService::getNamedRange(std::string_view name) const {
    return guarded("Failed to get named range: ", [&] {
        std::string reference = namedRanges().getNamedRange(name);
        // An empty reference is the sign for an unknown name, so a range stored with an empty
        // reference would be reported as not found too.
        if (reference.empty()) return Result<std::string>::err("Named range not found: " + std::string(name));
        return Result<std::string>::ok(std::move(reference));
    });
}

Result<void> UIStateService::removeNamedRange(std::string_view name) {
    return guarded("Failed to remove named range: ", [&] {
        if (!namedRanges().removeNamedRange(name))
            return Result<void>::err("Named range not found: " + std::string(name));
        return Result<void>::ok();
    });
}

// Changes made through the returned reference go straight into the table, past the refusals of
// addNamedRange.
NamedRangeTable& UIStateService::getNamedRanges() { return namedRanges().getTable(); }

Result<void> UIStateService::setFreezePanes(uint64_t rows, uint64_t columns) {
    // Both counts are tested before either is stored, so a refused call changes neither: (1000,
    // 1001) fails and leaves the old rows in place as well.
    if (rows > kMaxFreeze || columns > kMaxFreeze)
        return Result<void>::err("Freeze limits exceeded: maximum 1000 rows/columns");
    freezeRows_ = rows;
    freezeColumns_ = columns;
    return Result<void>::ok();
}

Result<void> UIStateService::clearFreezePanes() {
    freezeRows_ = 0;
    freezeColumns_ = 0;
    return Result<void>::ok();
}

Result<void> UIStateService::setFontSize(float points) {
    // Written so that NaN is refused as well.
    if (!(points >= kMinFontSize && points <= kMaxFontSize))
        return Result<void>::err("Font size must be between 6 and 72 points");
    fontSize_ = points;
    return Result<void>::ok();
}

Result<CellAddress> UIStateService::moveActiveCell(MoveDirection direction, uint64_t count) {
    return guarded("Failed to move active cell: ", [&] {
        selection().moveActiveCell(direction, count);
        // Read back from the service instead of being computed from direction and count, so the
        // result is the cell the service actually settled on. The call bypasses setActiveCell and
        // its diagnostic lines.
        lastActiveCell_ = selection().getActiveCell();
        return Result<CellAddress>::ok(*lastActiveCell_);
    });
}

Result<void> UIStateService::extendSelection(const CellAddress& address) {
    return guarded("Failed to extend selection: ", [&] {
        selection().extendSelection(address);
        return Result<void>::ok();
    });
}

Result<void> UIStateService::clearSelection() {
    return guarded("Failed to clear selection: ", [&] {
        selection().collapseSelection();
        return Result<void>::ok();
    });
}

UIStateSnapshot UIStateService::exportState() const {
    UIStateSnapshot snapshot;
    // Needs neither service: the getters supply defaults, and without a named ranges service the
    // snapshot's table stays empty.
    snapshot.activeCell = getActiveCell();
    snapshot.selection = getSelection();
    snapshot.freezeRows = freezeRows_;
    snapshot.freezeColumns = freezeColumns_;
    snapshot.displayFlag = displayFlag_;
    snapshot.fontSize = fontSize_;
    if (namedRangesService_) snapshot.namedRanges = namedRangesService_->getTable();
    // A remembered A1 and no remembered cell come out the same in the snapshot.
    snapshot.lastActiveCell = lastActiveCell_.value_or(CellAddress());
    return snapshot;
}

Result<void> UIStateService::importState(const UIStateSnapshot& snapshot) {
    return guarded("Failed to import UI state: ", [&] {
        // selection() throws before anything has been changed when the selection service is
        // absent.
        selection().setActiveCell(snapshot.activeCell);
        selection().setSelection(snapshot.selection);
        freezeRows_ = snapshot.freezeRows;
        freezeColumns_ = snapshot.freezeColumns;
        displayFlag_ = snapshot.displayFlag;
        fontSize_ = snapshot.fontSize;
        NamedRangesService& names = namedRanges();
        // Emptied first so that the snapshot's names replace the present ones instead of merging
        // with them, and an old entry cannot make the service refuse a name as already existing.
        names.clearAll();
        for (const auto& [name, reference] : snapshot.namedRanges) names.addNamedRange(name, reference);
        // A1 in the snapshot keeps whatever cell is remembered now; it does not reset it to none.
        if (!(snapshot.lastActiveCell == CellAddress())) lastActiveCell_ = snapshot.lastActiveCell;
        return Result<void>::ok();
    });
}

}  // namespace spreadsheet::ui
