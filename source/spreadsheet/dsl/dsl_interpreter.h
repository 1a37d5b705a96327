#pragma once
// Runs one query text against the sheets of a workbook: loads the sources,
// joins or sorts them and writes the result as a table at the output cell.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/dsl/ast.h"

namespace spreadsheet::api {
class Spreadsheet;
}

namespace spreadsheet::dsl {

class InterpreterException : public core::errors::EngineException {
public:
    using core::errors::EngineException::EngineException;
};

// Raised when the caller's cancel check answers true during a run.
class QueryCancelledException : public InterpreterException {
public:
    QueryCancelledException() : InterpreterException("Query cancelled") {}
};

// One row of a query result: values keyed by alias, dot and column.
struct ResultRow {
    std::unordered_map<std::string, DSLValue> values;
    uint64_t sourceRow = 0;
    bool operator==(const ResultRow&) const = default;
};

class DSLInterpreter {
public:
    using CancelCheck = std::function<bool()>;

    // Wall time of each stage of the last run, in milliseconds.
    struct StageTimes {
        double parse = 0;
        double load = 0;     // loading and filtering the sources
        double combine = 0;  // joining and sorting
        double write = 0;
    };

    // A result stops with an error as it passes this many rows.
    static constexpr uint64_t kMaxResultRows = 10'000'000;

    explicit DSLInterpreter(api::Spreadsheet& spreadsheet);

    // Parses and executes the query. The cancel check (when given) and the
    // time limit are looked at between batches of rows in every stage but the
    // final write, which is checked in full beforehand and then runs whole.
    void run(const std::string& text, const CancelCheck& cancelled = {});

    void setTimeLimit(std::chrono::milliseconds limit) { timeLimit = limit; }
    std::chrono::milliseconds getTimeLimit() const { return timeLimit; }

    // The order of query values: null first, then numbers (and texts that read
    // wholly as a finite decimal number) numerically, then other texts
    // (booleans as "true"/"false") by bytes. Answers -1, 0 or 1.
    static int compare(const DSLValue& a, const DSLValue& b);

    const StageTimes& lastStageTimes() const { return stageTimes; }

private:
    StageTimes stageTimes;
    api::Spreadsheet& spreadsheet;
    std::chrono::milliseconds timeLimit{60'000};
};

}  // namespace spreadsheet::dsl
