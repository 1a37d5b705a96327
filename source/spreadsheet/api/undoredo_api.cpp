/*
 * Records cell changes as action objects and replays them backward or forward through the cell
 * interface. A recorded action goes to the transaction manager, which adds it to the open
 * composite or, with none open, passes it to the history. The history may merge it into its newest
 * entry; otherwise it pushes it and drops the redo entries. Undo and redo move an action between
 * the two stacks, whose counts and shared memory total are kept by hand and must change together
 * with the lists.
 */
#include "spreadsheet/api/undoredo_api.h"

#include <utility>

#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::api {

using core::types::formatText;

namespace {

// Calling an empty std::function throws, so each constructor passes its clock through here and
// later code calls it unchecked. The constructors then use this->clock, because the parameter of
// the same name has been moved from.
ActionClock orNow(ActionClock clock) {
    if (clock) return clock;
    return [] { return core::currentTime(); };
}

// Writes states to the range's cells in row-major order, as many as there
// are states; `withFormulas` also writes a state's formula after its value.
void writeStates(ICellAPI& target, const CellRange& range, const std::vector<CellState>& states, bool withFormulas) {
    size_t index = 0;
    range.forEachAddress([&](const CellAddress& address) {
        // The callback returns 1 once the states are used up and 0 after a write. Two states on a
        // four-cell range reach its first two cells; states beyond the range's size are not used.
        if (index >= states.size()) return 1;
        const CellState& state = states[index++];
        target.setCellValue(address, state.value);
        if (withFormulas && !state.formula.empty()) target.setCellFormula(address, state.formula);
        return 0;
    });
}

}  // namespace

// ---- CellValueAction

CellValueAction::CellValueAction(ICellAPI& target, const CellAddress& address, CellValue oldValue, CellValue newValue,
                                 std::string oldFormula, std::string newFormula, ActionClock clock)
    : target(target),
      address(address),
      oldValue(std::move(oldValue)),
      newValue(std::move(newValue)),
      oldFormula(std::move(oldFormula)),
      newFormula(std::move(newFormula)),
      clock(orNow(std::move(clock))),
      timestamp(this->clock()) {}

// A non-empty formula wins and the value is then not written at all. Undoing a change from a plain
// value to a formula therefore takes the value branch, since the old formula is empty.
void CellValueAction::write(const CellValue& value, const std::string& formula) {
    if (!formula.empty())
        target.setCellFormula(address, formula);
    else
        target.setCellValue(address, value);
}

void CellValueAction::undo() { write(oldValue, oldFormula); }
void CellValueAction::redo() { write(newValue, newFormula); }

std::string CellValueAction::getDescription() {
    return formatText("Change formula at %s", address.toString().c_str());
}

// The history subtracts this figure when the action leaves, so it must equal what was added on
// entry. The formulas never change after construction, which keeps it constant.
uint64_t CellValueAction::getMemoryUsage() { return 308 + oldFormula.size() + newFormula.size(); }

bool CellValueAction::canMergeWith(IUndoableAction& other) {
    auto* cell = dynamic_cast<CellValueAction*>(&other);
    if (!cell || !(cell->address == address)) return false;
    int64_t elapsed = clock().stdTime - timestamp.stdTime;
    // Integer division drops the fraction: 19999999 ticks give 1 and still merge, 20000000 give 2
    // and do not. The time is read now, not taken from the other action.
    return elapsed / 10000000 < 2;
}

ActionPtr CellValueAction::mergeWith(const ActionPtr& other) {
    auto cell = std::dynamic_pointer_cast<CellValueAction>(other);
    if (!cell) return shared_from_this();
    // Changes 1 to 2 and 2 to 3 become one change from 1 to 3. The new object takes a fresh
    // timestamp, so a run of quick edits keeps merging while each gap stays short.
    return std::make_shared<CellValueAction>(target, address, oldValue, cell->newValue, oldFormula, cell->newFormula,
                                             clock);
}

// ---- RangeAction

RangeAction::RangeAction(ICellAPI& target, const CellRange& range, std::vector<CellState> oldStates,
                         std::vector<CellState> newStates)
    : target(target), range(range), oldStates(std::move(oldStates)), newStates(std::move(newStates)) {}

void RangeAction::undo() { writeStates(target, range, oldStates, true); }
void RangeAction::redo() { writeStates(target, range, newStates, true); }

std::string RangeAction::getDescription() { return formatText("Change range %s", range.toString().c_str()); }

uint64_t RangeAction::getMemoryUsage() { return 200 + 232 * (oldStates.size() + newStates.size()); }

// ---- MergeAction

MergeAction::MergeAction(ICellAPI& target, const CellRange& range, bool isMerge, std::vector<CellState> preservedStates)
    : target(target), range(range), isMerge(isMerge), preservedStates(std::move(preservedStates)) {}

void MergeAction::undo() {
    if (!isMerge) {
        target.mergeCells(range);
        return;
    }
    // The merge is taken off first, so the preserved values go to separate cells. The branch above
    // returns before this, which is why an unmerge needs no preserved states.
    target.unmergeCells(range.start);
    writeStates(target, range, preservedStates, false);
}

void MergeAction::redo() {
    if (isMerge)
        target.mergeCells(range);
    else
        target.unmergeCells(range.start);
}

std::string MergeAction::getDescription() {
    return formatText("%s cells %s", isMerge ? "Merge" : "Unmerge", range.toString().c_str());
}

uint64_t MergeAction::getMemoryUsage() { return 100 + 232 * preservedStates.size(); }

// ---- CompositeAction

void CompositeAction::undo() {
    // Reverse order matters when members touch the same cell: after 1 to 2 and 2 to 3, undoing the
    // last first restores 2 and then 1, while going forward would end at 2.
    for (auto action = actions.rbegin(); action != actions.rend(); ++action) (*action)->undo();
}

void CompositeAction::redo() {
    for (auto& action : actions) action->redo();
}

uint64_t CompositeAction::getMemoryUsage() {
    uint64_t total = 0;
    for (auto& action : actions) total += action->getMemoryUsage();
    return total;
}

// ---- ActionHistory

ActionHistory::ActionHistory(ActionClock clock) : clock(orNow(std::move(clock))) {}

void ActionHistory::addAction(ActionPtr action) {
    if (!action) return;
    // A merge replaces the newest entry in place, so undoCount stays as it is and only the memory
    // total is exchanged. The old usage is subtracted before the entry is overwritten.
    if (!undoStack.empty() && undoStack.back()->canMergeWith(*action)) {
        ActionPtr merged = undoStack.back()->mergeWith(action);
        currentMemory -= undoStack.back()->getMemoryUsage();
        undoStack.back() = merged;
        currentMemory += merged->getMemoryUsage();
        trimToMemory();
        return;
    }
    undoStack.push_back(action);
    currentMemory += action->getMemoryUsage();
    // Redo entries are counted in currentMemory too, so their share must come off before the list
    // is cleared.
    for (auto& discarded : redoStack) currentMemory -= discarded->getMemoryUsage();
    redoStack.clear();
    redoCount = 0;
    ++undoCount;
    trimToCount();
    // The new action is itself subject to the limit: one larger than maxMemory pushes out
    // everything older and is then dropped too, leaving the undo stack empty.
    trimToMemory();
}

bool ActionHistory::step(std::list<ActionPtr>& from, uint64_t& fromCount, std::list<ActionPtr>& to, uint64_t& toCount,
                         void (IUndoableAction::*run)()) {
    if (from.empty()) return false;
    ActionPtr action = from.back();
    from.pop_back();
    --fromCount;
    try {
        ((*action).*run)();
    } catch (...) {
        // The action has already left its stack and count, so only its memory remains to be taken
        // off. On success the total stays unchanged, because the action is still held, just on the
        // other stack.
        currentMemory -= action->getMemoryUsage();
        throw;
    }
    to.push_back(action);
    ++toCount;
    return true;
}

bool ActionHistory::undo() { return step(undoStack, undoCount, redoStack, redoCount, &IUndoableAction::undo); }

bool ActionHistory::redo() { return step(redoStack, redoCount, undoStack, undoCount, &IUndoableAction::redo); }

std::string ActionHistory::getUndoDescription() {
    return undoStack.empty() ? std::string() : undoStack.back()->getDescription();
}

std::string ActionHistory::getRedoDescription() {
    return redoStack.empty() ? std::string() : redoStack.back()->getDescription();
}

std::vector<std::string> ActionHistory::getUndoDescriptions() {
    std::vector<std::string> descriptions;
    for (auto action = undoStack.rbegin(); action != undoStack.rend(); ++action)
        descriptions.push_back((*action)->getDescription());
    return descriptions;
}

std::vector<std::string> ActionHistory::getRedoDescriptions() {
    std::vector<std::string> descriptions;
    for (auto action = redoStack.rbegin(); action != redoStack.rend(); ++action)
        descriptions.push_back((*action)->getDescription());
    return descriptions;
}

void ActionHistory::clear() {
    undoStack.clear();
    redoStack.clear();
    currentMemory = 0;
    undoCount = 0;
    redoCount = 0;
}

void ActionHistory::dropOldest() {
    currentMemory -= undoStack.front()->getMemoryUsage();
    undoStack.pop_front();
    --undoCount;
}

void ActionHistory::trimToCount() {
    while (undoCount > maxActions && !undoStack.empty()) dropOldest();
}

// Only undo entries are dropped, though the total also covers the redo stack. Redo entries alone
// can exceed the limit, so the check for an empty stack is what ends the loop then.
void ActionHistory::trimToMemory() {
    while (currentMemory > maxMemory && !undoStack.empty()) dropOldest();
}

void ActionHistory::setMaxActions(uint64_t count) {
    maxActions = count;
    trimToCount();
}

void ActionHistory::setMaxMemory(uint64_t bytes) {
    maxMemory = bytes;
    trimToMemory();
}

void ActionHistory::createSavepoint(const std::string& name) {
    savepoints[name] = Savepoint{name, undoCount, clock()};
}

bool ActionHistory::rollbackToSavepoint(const std::string& name) {
    auto found = savepoints.find(name);
    if (found == savepoints.end()) return false;
    // With a position of 3 and 5 actions on the stack, two are undone and land on the redo stack.
    // At or below the position nothing is undone and the result is still true. The savepoint
    // itself is kept.
    const uint64_t position = found->second.position;
    while (position < undoCount && canUndo()) undo();
    return true;
}

std::vector<std::string> ActionHistory::getSavepointNames() {
    std::vector<std::string> names;
    for (const auto& [name, savepoint] : savepoints) names.push_back(name);
    return names;
}

// ---- TransactionManager

void TransactionManager::begin(const std::string& description) {
    // A nested begin keeps the outermost description; its own is ignored.
    if (depth == 0) currentTransaction = std::make_shared<CompositeAction>(description);
    ++depth;
}

void TransactionManager::commit() {
    if (depth == 0) return;
    --depth;
    if (depth == 0 && currentTransaction) {
        // An empty transaction leaves no history entry, so it neither adds an undo step nor
        // discards the redo stack.
        if (!currentTransaction->isEmpty()) history.addAction(currentTransaction);
        currentTransaction.reset();
    }
}

void TransactionManager::rollback() {
    // Ends the whole transaction at whatever depth it is called. The state is reset before the
    // undo runs, and commits or rollbacks still due from outer levels then find nothing open and
    // do nothing.
    std::shared_ptr<CompositeAction> gathered = std::move(currentTransaction);
    currentTransaction.reset();
    depth = 0;
    if (gathered) gathered->undo();
}

void TransactionManager::addAction(ActionPtr action) {
    if (currentTransaction && depth > 0)
        currentTransaction->add(std::move(action));
    else
        history.addAction(std::move(action));
}

// ---- UndoRedoAPI

UndoRedoAPI::UndoRedoAPI(ICellAPI& cellApi, ActionClock clock)
    : cellApi(cellApi), clock(orNow(std::move(clock))), history(this->clock), transactions(history) {}

void UndoRedoAPI::executeInTransaction(const std::string& description, const std::function<void()>& body) {
    beginTransaction(description);
    try {
        body();
    } catch (...) {
        // When nested calls unwind, the innermost rollback undoes everything gathered so far,
        // including the outer levels' actions; the outer rollbacks then have nothing left to undo.
        rollbackTransaction();
        throw;
    }
    commitTransaction();
}

void UndoRedoAPI::recordCellChange(const CellAddress& address, const CellValue& oldValue, const CellValue& newValue) {
    transactions.addAction(std::make_shared<CellValueAction>(cellApi, address, oldValue, newValue, std::string(),
                                                             std::string(), clock));
}

void UndoRedoAPI::recordRangeChange(const CellRange& range, const std::vector<CellState>& oldStates,
                                    const std::vector<CellState>& newStates) {
    transactions.addAction(std::make_shared<RangeAction>(cellApi, range, oldStates, newStates));
}

void UndoRedoAPI::recordMerge(const CellRange& range, const std::vector<CellState>& preservedStates) {
    transactions.addAction(std::make_shared<MergeAction>(cellApi, range, true, preservedStates));
}

void UndoRedoAPI::recordUnmerge(const CellRange& range) {
    transactions.addAction(std::make_shared<MergeAction>(cellApi, range, false, std::vector<CellState>()));
}

}  // namespace spreadsheet::api
