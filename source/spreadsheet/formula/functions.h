#pragma once
// The built-in functions of cell formulas, by upper-case name.

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::formula {

class FunctionLibrary {
public:
    using Handler = std::function<core::types::CellValue(const std::vector<core::types::CellValue>&)>;

    // Registers SUM, AVERAGE, AVG, MIN, MAX, COUNT, VARIANCE, VAR, STDEV,
    // STDDEV, MEDIAN, CORREL, PEARSON, SLOPE, INTERCEPT, RSQ (which accept
    // ranges) and IF (which does not).
    FunctionLibrary();
    virtual ~FunctionLibrary() = default;

    // The built-in functions, made once: every evaluator shares them (the
    // handlers keep no state, and calls only read the tables).
    static const FunctionLibrary& builtIn();

    // Whether the function's arguments may be ranges.
    virtual bool isRangeFunction(const std::string& name) const;
    // Runs the handler; an unknown name gives the NAME error. Never raises for
    // a wrong argument count or kind: those give error values.
    virtual core::types::CellValue call(const std::string& name,
                                        const std::vector<core::types::CellValue>& arguments) const;

    std::unordered_map<std::string, Handler> functions;
    std::unordered_set<std::string> rangeFunctions;
};

}  // namespace spreadsheet::formula
