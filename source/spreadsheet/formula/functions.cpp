#include "spreadsheet/formula/functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "spreadsheet/formula/running_aggregate.h"

namespace spreadsheet::formula {

using core::types::CellType;
using core::types::CellValue;
using core::types::ErrorType;
using Arguments = std::vector<CellValue>;

namespace {

// The truth of an IF condition that is not an error.
bool isTrue(const CellValue& condition) {
    switch (condition.type()) {
        case CellType::Empty:
        case CellType::None:
            return false;
        case CellType::Number:
            return condition.asNumber() != 0.0;
        case CellType::Boolean:
            return condition.asBoolean();
        case CellType::Text:
        case CellType::Formula:
            return !condition.toString().empty();
        default:
            return true;
    }
}

CellValue ifOf(const Arguments& arguments) {
    if (arguments.size() != 2 && arguments.size() != 3) return CellValue::error(ErrorType::VALUE);
    const CellValue& condition = arguments[0];
    if (condition.isError()) return condition;
    if (isTrue(condition)) return arguments[1];
    return arguments.size() == 3 ? arguments[2] : CellValue::fromBoolean(false);
}

// Two-column statistics are named but not provided.
CellValue notProvided(const Arguments&) { return CellValue::error(ErrorType::NAME); }

}  // namespace

FunctionLibrary::FunctionLibrary() {
    auto addRange = [this](const std::string& name, Handler handler) {
        functions.emplace(name, std::move(handler));
        rangeFunctions.insert(name);
    };
    // The statistics, computed over the arguments as the formula row
    // computes them over a column.
    for (const NamedAggregate& named : namedAggregates()) {
        const AggregateKind kind = named.kind;
        addRange(std::string(named.name), [kind](const Arguments& a) { return RunningAggregate::over(kind, a); });
    }
    for (const char* name : {"CORREL", "PEARSON", "SLOPE", "INTERCEPT", "RSQ"}) addRange(name, notProvided);
    functions.emplace("IF", ifOf);
}

const FunctionLibrary& FunctionLibrary::builtIn() {
    // Never destroyed: an evaluator that outlives the end of main (a worker
    // still finishing) keeps a library to call.
    static const FunctionLibrary* const library = new FunctionLibrary();
    return *library;
}

bool FunctionLibrary::isRangeFunction(const std::string& name) const { return rangeFunctions.count(name) > 0; }

CellValue FunctionLibrary::call(const std::string& name, const Arguments& arguments) const {
    auto it = functions.find(name);
    if (it == functions.end()) return CellValue::error(ErrorType::NAME);
    return it->second(arguments);
}

}  // namespace spreadsheet::formula
