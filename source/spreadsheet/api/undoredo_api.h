#pragma once
// Object-style undo and redo over the cell interface: action objects that
// put cells back or forward again (the caller makes the change and records
// it), a bounded history with savepoints, transactions that gather actions
// into one composite, and the facade over them. Separate from the command
// history of the facade's services; shares nothing with it.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/cell_api.h"
#include "spreadsheet/core/clock.h"

namespace spreadsheet::api {

// Where actions read the time of their creation; tests pass their own.
using ActionClock = std::function<WallClockTime()>;

class IUndoableAction {
public:
    virtual ~IUndoableAction() = default;
    virtual void undo() = 0;
    virtual void redo() = 0;
    virtual std::string getDescription() = 0;
    virtual uint64_t getMemoryUsage() = 0;
    virtual bool canMergeWith(IUndoableAction& other) = 0;
    virtual std::shared_ptr<IUndoableAction> mergeWith(const std::shared_ptr<IUndoableAction>& other) = 0;
};

using ActionPtr = std::shared_ptr<IUndoableAction>;

class CellValueAction : public IUndoableAction, public std::enable_shared_from_this<CellValueAction> {
public:
    CellValueAction(ICellAPI& target, const CellAddress& address, CellValue oldValue, CellValue newValue,
                    std::string oldFormula = {}, std::string newFormula = {}, ActionClock clock = {});

    void undo() override;
    void redo() override;
    std::string getDescription() override;
    uint64_t getMemoryUsage() override;
    // Another change of the same cell, less than 2 whole seconds after this
    // action was made.
    bool canMergeWith(IUndoableAction& other) override;
    // First old value or formula, last new one; the clock restarts.
    ActionPtr mergeWith(const ActionPtr& other) override;

    const CellAddress& getAddress() const { return address; }
    const WallClockTime& getTimestamp() const { return timestamp; }

private:
    void write(const CellValue& value, const std::string& formula);

    ICellAPI& target;
    CellAddress address;
    CellValue oldValue;
    CellValue newValue;
    std::string oldFormula;
    std::string newFormula;
    ActionClock clock;
    WallClockTime timestamp;
};

// States are written to the range's cells in row-major order; cells past
// the list are left alone.
class RangeAction : public IUndoableAction, public std::enable_shared_from_this<RangeAction> {
public:
    RangeAction(ICellAPI& target, const CellRange& range, std::vector<CellState> oldStates,
                std::vector<CellState> newStates);

    void undo() override;
    void redo() override;
    std::string getDescription() override;
    uint64_t getMemoryUsage() override;
    bool canMergeWith(IUndoableAction&) override { return false; }
    ActionPtr mergeWith(const ActionPtr&) override { return shared_from_this(); }

private:
    void write(const std::vector<CellState>& states);

    ICellAPI& target;
    CellRange range;
    std::vector<CellState> oldStates;
    std::vector<CellState> newStates;
};

class MergeAction : public IUndoableAction, public std::enable_shared_from_this<MergeAction> {
public:
    MergeAction(ICellAPI& target, const CellRange& range, bool isMerge, std::vector<CellState> preservedStates);

    void undo() override;
    void redo() override;
    std::string getDescription() override;
    uint64_t getMemoryUsage() override;
    bool canMergeWith(IUndoableAction&) override { return false; }
    ActionPtr mergeWith(const ActionPtr&) override { return shared_from_this(); }

private:
    ICellAPI& target;
    CellRange range;
    bool isMerge;
    std::vector<CellState> preservedStates;
};

class CompositeAction : public IUndoableAction, public std::enable_shared_from_this<CompositeAction> {
public:
    explicit CompositeAction(std::string description) : description(std::move(description)) {}

    virtual void add(ActionPtr action) { actions.push_back(std::move(action)); }
    // Last to first; stops at the first failure (members already undone stay so).
    void undo() override;
    void redo() override;
    std::string getDescription() override { return description; }
    uint64_t getMemoryUsage() override;
    bool canMergeWith(IUndoableAction&) override { return false; }
    ActionPtr mergeWith(const ActionPtr&) override { return shared_from_this(); }
    virtual bool isEmpty() { return actions.empty(); }

private:
    std::vector<ActionPtr> actions;
    std::string description;
};

struct Savepoint {
    std::string name;
    uint64_t position = 0;  // the undo count when it was made
    WallClockTime timestamp;
    bool operator==(const Savepoint&) const = default;
};

// Undo and redo stacks bounded by a count and a memory estimate; the
// estimate is that of the actions held on both stacks.
class ActionHistory {
public:
    explicit ActionHistory(ActionClock clock = {});
    virtual ~ActionHistory() = default;

    virtual void addAction(ActionPtr action);
    // An action whose undo or redo raises leaves both stacks; the error propagates.
    virtual bool undo();
    virtual bool redo();
    virtual bool canUndo() { return !undoStack.empty(); }
    virtual bool canRedo() { return !redoStack.empty(); }
    virtual std::string getUndoDescription();
    virtual std::string getRedoDescription();
    // Savepoints stay.
    virtual void clear();
    virtual void setMaxActions(uint64_t count);
    virtual void setMaxMemory(uint64_t bytes);
    virtual void createSavepoint(const std::string& name);
    virtual bool rollbackToSavepoint(const std::string& name);
    virtual std::vector<std::string> getSavepointNames();

    // Descriptions, newest first.
    std::vector<std::string> getUndoDescriptions();
    std::vector<std::string> getRedoDescriptions();
    uint64_t getUndoCount() const { return undoCount; }
    uint64_t getRedoCount() const { return redoCount; }
    uint64_t getCurrentMemory() const { return currentMemory; }

private:
    // Takes the newest action off `from`, runs it and puts it on `to`.
    bool step(std::list<ActionPtr>& from, uint64_t& fromCount, std::list<ActionPtr>& to, uint64_t& toCount,
              void (IUndoableAction::*run)());
    void dropOldest();
    void trimToCount();
    void trimToMemory();

    std::list<ActionPtr> undoStack;
    std::list<ActionPtr> redoStack;
    uint64_t undoCount = 0;
    uint64_t redoCount = 0;
    uint64_t maxActions = 1000;
    uint64_t maxMemory = 104857600;
    uint64_t currentMemory = 0;
    std::map<std::string, Savepoint> savepoints;
    ActionClock clock;
};

// Gathers the actions of an open transaction into one composite; nested
// begins only deepen it and the outermost commit records it.
class TransactionManager {
public:
    explicit TransactionManager(ActionHistory& history) : history(history) {}
    virtual ~TransactionManager() = default;

    virtual void begin(const std::string& description);
    virtual void commit();
    // Undoes the gathered actions, last first, and drops them; an undo that
    // raises still closes the transaction before the error propagates.
    virtual void rollback();
    virtual void addAction(ActionPtr action);
    virtual bool isInTransaction() { return depth > 0; }

private:
    ActionHistory& history;
    std::shared_ptr<CompositeAction> currentTransaction;
    int32_t depth = 0;
};

class IUndoRedoAPI {
public:
    virtual ~IUndoRedoAPI() = default;
    virtual bool undo() = 0;
    virtual bool redo() = 0;
    virtual bool canUndo() = 0;
    virtual bool canRedo() = 0;
    virtual std::string getUndoDescription() = 0;
    virtual std::string getRedoDescription() = 0;
    virtual std::vector<std::string> getUndoHistory() = 0;
    virtual std::vector<std::string> getRedoHistory() = 0;
    virtual void clearHistory() = 0;
    virtual void setMaxHistorySize(uint64_t count) = 0;
    virtual void setMaxMemory(uint64_t bytes) = 0;
    virtual void beginTransaction(const std::string& description) = 0;
    virtual void commitTransaction() = 0;
    virtual void rollbackTransaction() = 0;
    virtual void executeInTransaction(const std::string& description, const std::function<void()>& body) = 0;
    virtual void createSavepoint(const std::string& name) = 0;
    virtual bool rollbackToSavepoint(const std::string& name) = 0;
    virtual void releaseSavepoint(const std::string& name) = 0;
    virtual std::vector<std::string> getSavepoints() = 0;
    virtual void recordCellChange(const CellAddress& address, const CellValue& oldValue, const CellValue& newValue) = 0;
    virtual void recordRangeChange(const CellRange& range, const std::vector<CellState>& oldStates,
                                   const std::vector<CellState>& newStates) = 0;
    virtual void recordMerge(const CellRange& range, const std::vector<CellState>& preservedStates) = 0;
    virtual void recordUnmerge(const CellRange& range) = 0;
    virtual void recordAction(ActionPtr action) = 0;
};

class UndoRedoAPI : public IUndoRedoAPI {
public:
    explicit UndoRedoAPI(ICellAPI& cellApi, ActionClock clock = {});

    bool undo() override { return history.undo(); }
    bool redo() override { return history.redo(); }
    bool canUndo() override { return history.canUndo(); }
    bool canRedo() override { return history.canRedo(); }
    std::string getUndoDescription() override { return history.getUndoDescription(); }
    std::string getRedoDescription() override { return history.getRedoDescription(); }
    std::vector<std::string> getUndoHistory() override { return history.getUndoDescriptions(); }
    std::vector<std::string> getRedoHistory() override { return history.getRedoDescriptions(); }
    void clearHistory() override { history.clear(); }
    void setMaxHistorySize(uint64_t count) override { history.setMaxActions(count); }
    void setMaxMemory(uint64_t bytes) override { history.setMaxMemory(bytes); }
    void beginTransaction(const std::string& description) override { transactions.begin(description); }
    void commitTransaction() override { transactions.commit(); }
    void rollbackTransaction() override { transactions.rollback(); }
    // A body that raises rolls the transaction back (its cells restored) and
    // the error propagates.
    void executeInTransaction(const std::string& description, const std::function<void()>& body) override;
    void createSavepoint(const std::string& name) override { history.createSavepoint(name); }
    bool rollbackToSavepoint(const std::string& name) override { return history.rollbackToSavepoint(name); }
    void releaseSavepoint(const std::string&) override {}
    std::vector<std::string> getSavepoints() override { return history.getSavepointNames(); }
    void recordCellChange(const CellAddress& address, const CellValue& oldValue, const CellValue& newValue) override;
    void recordRangeChange(const CellRange& range, const std::vector<CellState>& oldStates,
                           const std::vector<CellState>& newStates) override;
    void recordMerge(const CellRange& range, const std::vector<CellState>& preservedStates) override;
    void recordUnmerge(const CellRange& range) override;
    void recordAction(ActionPtr action) override { transactions.addAction(std::move(action)); }

    ActionHistory& getHistory() { return history; }

private:
    ICellAPI& cellApi;
    ActionClock clock;
    ActionHistory history;
    TransactionManager transactions;
};

}  // namespace spreadsheet::api
