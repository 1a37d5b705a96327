#pragma once
// A parsed cell formula turned into a flat list of steps that run on a value
// stack, so that a formula is parsed once and evaluated without recursion.
// Steps keep the order in which the tree is evaluated (children left to
// right, then the node), so errors and cycles are met where the tree meets them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/parser.h"

namespace spreadsheet::formula {

enum class StepCode : uint8_t {
    Constant,   // push constant `a`
    Integer,    // push the integer number whose high and low 32 bits are `a` and `b`
    Raise,      // raise message `a` (a literal or reference that does not convert)
    CellRef,    // push the value of the cell at row `a`, column `b`
    BeginCall,  // arguments of a call start here
    RangeArg,   // append the cells of range `a` to the call ending at step `b` (a < 0: raise message -a-1)
    Call,       // call function `a` with the arguments since the matching BeginCall
    Binary,     // pop right and left, push the operator `op` applied to them
    Negate,     // pop one value, push its negation
};

// Operators of Binary steps.
enum class BinaryOperator : uint8_t {
    Add,
    Subtract,
    Multiply,
    Divide,
    Equal,
    NotEqual,
    Less,
    Greater,
    LessEqual,
    GreaterEqual,
    Unknown,  // evaluates both sides, then gives the VALUE error
};

struct FormulaStep {
    StepCode code = StepCode::Constant;
    BinaryOperator op = BinaryOperator::Add;
    int32_t a = 0;
    int32_t b = 0;
};

// What steps refer to besides cells: kept apart, as most formulas need none.
struct FormulaProgramData {
    std::vector<core::types::CellValue> constants;
    std::vector<std::string> texts;  // function names and messages
    std::vector<core::types::CellRange> ranges;
};

struct FormulaProgram {
    std::vector<FormulaStep> steps;
    std::unique_ptr<FormulaProgramData> data;

    const core::types::CellValue& constant(int32_t index) const { return data->constants[size_t(index)]; }
    const std::string& text(int32_t index) const { return data->texts[size_t(index)]; }
    const core::types::CellRange& range(int32_t index) const { return data->ranges[size_t(index)]; }
};

// Turns a parse tree into its steps; never raises (what fails to convert
// raises when its step runs, as it would while walking the tree).
FormulaProgram compileFormula(const ASTNode& root);

// Calls `visit(address)` for each cell reference and `visitRange(range)` for
// each range of the program (what its result may depend on).
template <typename CellVisit, typename RangeVisit>
void forEachInput(const FormulaProgram& program, CellVisit&& visit, RangeVisit&& visitRange) {
    for (const FormulaStep& step : program.steps) {
        if (step.code == StepCode::CellRef) visit(core::types::CellAddress(step.a, step.b));
        else if (step.code == StepCode::RangeArg && step.a >= 0) visitRange(program.range(step.a));
    }
}

}  // namespace spreadsheet::formula
