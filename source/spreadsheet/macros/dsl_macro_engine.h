#pragma once
// Query macros: versioned query texts that run through the query interpreter
// with per-macro state and cancellation, attach to sheets, and are saved,
// loaded, exported and imported as files and JSON.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "spreadsheet/dsl/ast.h"

namespace spreadsheet::dsl {
class DSLInterpreter;
}

namespace spreadsheet::macros::dsl {

using TimePoint = std::chrono::system_clock::time_point;

enum class MacroState : int32_t { Idle = 0, Running = 1, Completed = 3, Failed = 4, Cancelled = 5 };

struct MacroMetadata {
    std::string id;
    std::string name;
    std::string sheetName;
    std::string description;
    std::string code;
    std::string author;
    std::string version = "1.0";
    std::optional<TimePoint> created;
    std::optional<TimePoint> lastModified;
    std::optional<TimePoint> lastExecuted;
    int64_t executionCount = 0;
    bool enabled = true;
    bool autoRun = false;
    std::vector<std::string> tags;
    std::unordered_map<std::string, std::string> metadata;
    bool operator==(const MacroMetadata&) const = default;
};

struct MacroExecutionResult {
    bool success = false;
    std::string message;
    std::string error;
    TimePoint startTime;
    TimePoint endTime;
    std::chrono::nanoseconds duration{0};
    int64_t linesProcessed = 0;
    int64_t rowsAffected = 0;
    int64_t cellsModified = 0;
    ::spreadsheet::dsl::DSLValue value;
    std::vector<std::string> warnings;
    MacroState state = MacroState::Idle;
};

// The run state of one macro; safe to read and cancel from other threads.
class ExecutionContext {
public:
    explicit ExecutionContext(std::string macroId) : macroId(std::move(macroId)) {}
    void setState(MacroState value);
    MacroState getState() const;
    void cancel();
    bool isCancelled() const;
    // Marks the start of a run: state running, start time now, not cancelled.
    void start();

    const std::string macroId;
    TimePoint startTime;

private:
    mutable std::mutex mutex;
    MacroState state = MacroState::Idle;
    bool cancelled = false;
};

// Local ISO 8601 extended time text ("2026-12-13T00:05:07", with 1 to 7
// fraction digits when the fraction is not zero) and its reader.
std::string isoTimeText(TimePoint time);
std::optional<TimePoint> parseIsoTime(const std::string& text);

nlohmann::json metadataToJson(const MacroMetadata& macro);
// Raises a clear error for members of the wrong type or bad times.
MacroMetadata metadataFromJson(const nlohmann::json& object);

class DSLMacroEngine {
public:
    // Code longer than this is refused wherever it enters the engine.
    static constexpr size_t kMaxCodeBytes = 1 << 20;

    DSLMacroEngine(::spreadsheet::dsl::DSLInterpreter& interpreter, std::string macrosDirectory,
                   std::string currentUser);

    void setCurrentUser(const std::string& user);
    std::string createMacroForSheet(const std::string& sheetName, const std::string& name, const std::string& code,
                                    const std::string& description = "");
    std::string createMacro(const std::string& name, const std::string& sheetName, const std::string& code,
                            const std::string& description = "");
    bool updateMacro(const std::string& id, const std::string& code,
                     const std::optional<std::string>& changeNote = std::nullopt);
    // Never raises: every failure becomes a failed result.
    MacroExecutionResult executeMacro(const std::string& id);
    MacroExecutionResult executeSheetMacro(const std::string& sheetName);
    bool cancelMacro(const std::string& id);
    bool isRunning(const std::string& id);
    MacroState getState(const std::string& id);
    std::string getCode(const std::string& id);
    void saveMacro(const std::string& id, const std::optional<std::string>& path = std::nullopt);
    std::string loadMacro(const std::string& path, const std::optional<std::string>& sheetName = std::nullopt);
    nlohmann::json exportAll();
    void importAll(const nlohmann::json& document);
    std::vector<std::string> getMacroIds();
    bool deleteMacro(const std::string& id);
    std::optional<MacroMetadata> getMacro(const std::string& id);
    std::optional<MacroExecutionResult> getLastResult(const std::string& id);
    std::optional<MacroMetadata> setEnabled(const std::string& id, bool enabled);

private:
    void validate(const std::string& code);
    // Stores a macro read from a file or document (lock held by the caller);
    // a macro without an id gets a new one. Returns the id.
    std::string storeLoaded(MacroMetadata macro, const std::string& attachTo);
    std::shared_ptr<ExecutionContext> contextOf(const std::string& id);
    void finish(const std::string& id, MacroExecutionResult& result);

    ::spreadsheet::dsl::DSLInterpreter& interpreter;
    std::unordered_map<std::string, MacroMetadata> macros;
    std::unordered_map<std::string, std::shared_ptr<ExecutionContext>> contexts;
    std::unordered_map<std::string, MacroExecutionResult> lastResults;
    std::unordered_map<std::string, std::string> codes;
    std::unordered_map<std::string, std::string> sheetMacros;
    std::mutex executionLock;
    std::mutex mapsLock;  // guards the maps above; never held while a macro runs
    std::string currentUser;
    std::string macrosDirectory;
};

}  // namespace spreadsheet::macros::dsl
