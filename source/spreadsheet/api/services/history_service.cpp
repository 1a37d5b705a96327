/*
 * Runs commands through the history, or holds them in one shared batch until its outermost level
 * closes. While a batch is open, success from executeCommand only means the command was queued;
 * its outcome comes from endBatch, which is takeBatch followed by runBatch. Standard exceptions
 * thrown while a step runs, is undone or is redone are turned into error results.
 */
#include "spreadsheet/api/services/history_service.h"

#include <exception>

namespace spreadsheet::api::services {

namespace {

const char* const kNotInitialized = "HistoryService not initialized";

}  // namespace

void HistoryService::dispose() {
    history.clear();
    initialized = false;
}

Result<void> HistoryService::executeCommand(CommandPtr command) {
    if (!initialized) return Result<void>::err(kNotInitialized);
    if (!command) return Result<void>::err("Failed to execute command: no command");
    if (currentBatch) {
        currentBatch->add(std::move(command));
        return Result<void>::ok();
    }
    try {
        // Passed without std::move, because the failure message below still reads the command.
        if (history.execute(command)) return Result<void>::ok();
        return Result<void>::err("Failed to execute command: " + command->description());
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Exception during command execution: ") + e.what());
    }
}

// The command is appended without being executed, so its change must already be in effect.
bool HistoryService::joinLastStep(CommandPtr done) {
    if (!initialized || !done || isInBatch() || history.canRedo()) return false;
    auto batch = std::dynamic_pointer_cast<history::BatchCommand>(history.nextStep(false));
    // The batch must be in its done state as well, or its state would not match that of the
    // command being added.
    if (!batch || !batch->executed) return false;
    batch->add(std::move(done));
    return true;
}

Result<void> HistoryService::step(bool forward) {
    if (!initialized) return Result<void>::err(kNotInitialized);
    const std::string failed = forward ? "Failed to redo: " : "Failed to undo: ";
    if (forward ? !history.canRedo() : !history.canUndo())
        return Result<void>::err(forward ? "Nothing to redo" : "Nothing to undo");
    try {
        // Read before the call, while the history still points at the step about to be taken.
        std::string description = forward ? history.getRedoDescription() : history.getUndoDescription();
        if (forward ? history.redo() : history.undo()) return Result<void>::ok();
        return Result<void>::err(failed + description);
    } catch (const std::exception& e) {
        return Result<void>::err(failed + e.what());
    }
}

std::string HistoryService::getUndoDescription() {
    return initialized ? history.getUndoDescription() : std::string();
}

std::string HistoryService::getRedoDescription() {
    return initialized ? history.getRedoDescription() : std::string();
}

void HistoryService::clear() {
    if (initialized) history.clear();
}

void HistoryService::beginBatch(const std::string& description) {
    // Only the move from depth 0 to 1 creates a batch; nested calls just raise the depth.
    if (batchDepth++ == 0) currentBatch = std::make_shared<history::BatchCommand>(description);
}

void HistoryService::abandonBatch(uint64_t keep) {
    if (batchDepth <= 0) return;
    // With 5 commands queued and keep 2, the last 3 go and the outer level's first 2 stay queued.
    if (currentBatch && currentBatch->commands.size() > keep) currentBatch->commands.resize(keep);
    if (--batchDepth == 0) currentBatch.reset();
}

Result<void> HistoryService::endBatch() {
    Result<std::shared_ptr<history::BatchCommand>> taken = takeBatch();
    if (!taken.isOk()) return Result<void>::err(taken.error.message);
    return runBatch(taken.value());
}

Result<std::shared_ptr<history::BatchCommand>> HistoryService::takeBatch() {
    using Taken = Result<std::shared_ptr<history::BatchCommand>>;
    if (batchDepth <= 0) return Taken::err("No active batch to end");
    // Closing an inner level, say from depth 2 to 1, gives null, which runBatch accepts as success
    // with nothing run.
    if (--batchDepth > 0) return Taken::ok(nullptr);
    std::shared_ptr<history::BatchCommand> batch = std::move(currentBatch);
    // The batch is detached before it runs, so later commands go to the history and not into the
    // closed batch.
    currentBatch.reset();
    if (!batch || batch->isEmpty()) return Taken::ok(nullptr);
    return Taken::ok(std::move(batch));
}

Result<void> HistoryService::runBatch(const std::shared_ptr<history::BatchCommand>& batch) {
    if (!batch) return Result<void>::ok();
    try {
        if (history.execute(batch)) return Result<void>::ok();
        return Result<void>::err("Failed to add batch to history");
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to add batch to history: ") + e.what());
    }
}

}  // namespace spreadsheet::api::services
