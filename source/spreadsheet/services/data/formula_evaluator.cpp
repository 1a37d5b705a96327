#include "spreadsheet/services/data/formula_evaluator.h"

#include <algorithm>
#include <optional>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/formula/operand_numbers.h"

namespace spreadsheet::services::data {

using core::errors::CircularReferenceException;
using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellValue;
using core::types::ErrorType;
using formula::BinaryOperator;
using formula::FormulaProgram;
using formula::FormulaResults;
using formula::FormulaStep;
using formula::NodeType;
using formula::StepCode;

namespace {

CellValue valueError() { return CellValue::error(ErrorType::VALUE); }

// +, - and * of two numbers: exact in 64 bits when both are whole and the
// result fits, else floating point.
CellValue arithmetic(BinaryOperator op, double l, double r) {
    if (op == BinaryOperator::Divide) {
        if (r == 0.0) return CellValue::error(ErrorType::DIV0);
        return formula::automaticNumber(l / r);
    }
    auto wl = formula::wholeValue(l);
    auto wr = formula::wholeValue(r);
    int64_t exact = 0;
    switch (op) {
        case BinaryOperator::Add:
            if (wl && wr && !__builtin_add_overflow(*wl, *wr, &exact)) return formula::integerNumber(exact);
            return formula::automaticNumber(l + r);
        case BinaryOperator::Subtract:
            if (wl && wr && !__builtin_sub_overflow(*wl, *wr, &exact)) return formula::integerNumber(exact);
            return formula::automaticNumber(l - r);
        default:
            // A zero left operand gives an automatic zero.
            if (wl && wr && *wl != 0 && !__builtin_mul_overflow(*wl, *wr, &exact))
                return formula::integerNumber(exact);
            return formula::automaticNumber(l * r);
    }
}

bool compareResult(BinaryOperator op, int order) {
    switch (op) {
        case BinaryOperator::Equal:
            return order == 0;
        case BinaryOperator::NotEqual:
            return order != 0;
        case BinaryOperator::Less:
            return order < 0;
        case BinaryOperator::Greater:
            return order > 0;
        case BinaryOperator::LessEqual:
            return order <= 0;
        default:
            return order >= 0;
    }
}

CellValue comparison(BinaryOperator op, const CellValue& left, const CellValue& right) {
    const bool leftEmpty = left.isEmpty();
    const bool rightEmpty = right.isEmpty();
    if (leftEmpty && rightEmpty)
        return CellValue::fromBoolean(op == BinaryOperator::Equal || op == BinaryOperator::LessEqual ||
                                      op == BinaryOperator::GreaterEqual);
    if (leftEmpty || rightEmpty) return CellValue::fromBoolean(op == BinaryOperator::NotEqual);
    if (left.isError()) return left;
    if (right.isError()) return right;
    int order = 0;
    if (!left.isText() && !right.isText()) {
        CellValue l = formula::operandNumber(left);
        if (l.isError()) return l;
        CellValue r = formula::operandNumber(right);
        if (r.isError()) return r;
        order = l.asNumber() < r.asNumber() ? -1 : (l.asNumber() > r.asNumber() ? 1 : 0);
    } else {
        // Display texts, byte by byte.
        order = left.toString().compare(right.toString());
    }
    return CellValue::fromBoolean(compareResult(op, order));
}

CellValue applyBinary(BinaryOperator op, const CellValue& left, const CellValue& right) {
    switch (op) {
        case BinaryOperator::Add:
        case BinaryOperator::Subtract:
        case BinaryOperator::Multiply:
        case BinaryOperator::Divide: {
            CellValue l = formula::operandNumber(left);
            CellValue r = formula::operandNumber(right);
            if (l.isError()) return l;
            if (r.isError()) return r;
            return arithmetic(op, l.asNumber(), r.asNumber());
        }
        case BinaryOperator::Unknown:
            return valueError();
        default:
            return comparison(op, left, right);
    }
}

CellValue negate(const CellValue& value) {
    CellValue operand = formula::operandNumber(value);
    if (operand.isError()) return operand;
    double x = operand.asNumber();
    int64_t negated = 0;
    if (auto whole = formula::wholeValue(x); whole && !__builtin_sub_overflow(int64_t{0}, *whole, &negated))
        return formula::integerNumber(negated);
    return formula::automaticNumber(-x);
}

CircularReferenceException cycleAt(const CellAddress& address) {
    return CircularReferenceException::create("Circular reference: " + address.toString());
}

}  // namespace

// One evaluate call: runs programs and computes the formula cells they read
// on an explicit stack.
class Evaluation {
public:
    Evaluation(FormulaEvaluator& evaluator, EvaluationContext& context)
        : evaluator_(evaluator),
          context_(context),
          results_(context.results),
          stack_(evaluator.scratch_.stack),
          missing_(evaluator.scratch_.missing),
          values_(evaluator.scratch_.values),
          calls_(evaluator.scratch_.calls),
          formulaText_(evaluator.scratch_.formulaText) {
        stack_.clear();
    }

    // The result of a formula that is not kept (a caller's own formula).
    CellValue resultOf(const FormulaProgram& program) {
        ResetOnFailure guard(*this);
        for (;;) {
            if (!stack_.empty()) {
                step();
                continue;
            }
            if (std::optional<Outcome> outcome = run(program))
                return outcome->cycle ? CellValue::error(ErrorType::CYCLE) : outcome->value;
        }
    }

    // The result of a formula cell whose entry is not fresh.
    CellValue resultOf(const CellAddress& cell) {
        ResetOnFailure guard(*this);
        stack_.push_back(cell);
        while (!stack_.empty()) step();
        const FormulaResults::Entry& entry = *results_.find(cell);
        return entry.cycle ? CellValue::error(ErrorType::CYCLE) : entry.value;
    }

private:
    // Should anything escape, the formulas left half computed are stale
    // again rather than looking like a cycle on the next read.
    class ResetOnFailure {
    public:
        explicit ResetOnFailure(Evaluation& evaluation) : evaluation_(evaluation) {}
        ~ResetOnFailure() {
            for (const CellAddress& cell : evaluation_.stack_) {
                FormulaResults::Entry* entry = evaluation_.results_.find(cell);
                if (entry && entry->state == FormulaResults::State::Active) entry->state = FormulaResults::State::Stale;
            }
        }

    private:
        Evaluation& evaluation_;
    };

    struct Outcome {
        CellValue value;
        bool cycle = false;
    };

    // Works on the formula cell on top of the stack: runs it when it can be
    // finished, else leaves it there under the results it still needs.
    void step() {
        CellAddress cell = stack_.back();
        FormulaResults::Entry& entry = *results_.find(cell);
        if (entry.state == FormulaResults::State::Fresh) {  // computed since it was queued
            stack_.pop_back();
            return;
        }
        if (entry.state == FormulaResults::State::Stale) {
            entry.state = FormulaResults::State::Active;
            if (queueKnownInputs(entry.program)) return;
        }
        std::optional<Outcome> outcome = run(entry.program);
        if (!outcome) return;
        entry.value = outcome->cycle ? CellValue::error(ErrorType::CYCLE) : std::move(outcome->value);
        entry.cycle = outcome->cycle;
        entry.state = FormulaResults::State::Fresh;
        stack_.pop_back();
    }

    // Queues the stale formula cells that the program surely reads before
    // anything in it can raise (cells read at its start), so that it runs
    // once they are computed instead of once more to find them.
    bool queueKnownInputs(const FormulaProgram& program) {
        bool queued = false;
        for (const FormulaStep& step : program.steps) {
            if (step.code == StepCode::Constant || step.code == StepCode::Integer || step.code == StepCode::BeginCall)
                continue;
            if (step.code != StepCode::CellRef) break;
            const FormulaResults::Entry* input = results_.find(CellAddress(step.a, step.b));
            if (input && input->state == FormulaResults::State::Stale) {
                stack_.push_back(CellAddress(step.a, step.b));
                queued = true;
            }
        }
        return queued;
    }

    // Runs a program. When it read formula cells whose results are not known
    // yet, they are queued and nothing comes back: the program runs again
    // once they are computed, so whatever it meets first (an error, a cycle)
    // is what evaluating it in order would meet.
    std::optional<Outcome> run(const FormulaProgram& program) {
        missing_.clear();
        Outcome outcome;
        try {
            outcome.value = execute(program);
        } catch (const CircularReferenceException&) {
            outcome.cycle = true;
        } catch (const std::exception&) {
            outcome.value = valueError();
        }
        if (missing_.empty()) return outcome;
        for (const CellAddress& cell : missing_) stack_.push_back(cell);
        return std::nullopt;
    }

    CellValue execute(const FormulaProgram& program) {
        values_.clear();
        calls_.clear();
        const std::vector<FormulaStep>& steps = program.steps;
        for (size_t at = 0; at < steps.size(); ++at) {
            const FormulaStep& step = steps[at];
            switch (step.code) {
                case StepCode::Constant:
                    values_.push_back(program.constant(step.a));
                    break;
                case StepCode::Integer:
                    values_.push_back(formula::integerNumber(
                        int64_t((uint64_t(uint32_t(step.a)) << 32) | uint64_t(uint32_t(step.b)))));
                    break;
                case StepCode::Raise:
                    throw EngineException(program.text(step.a));
                case StepCode::CellRef:
                    values_.push_back(read(CellAddress(step.a, step.b)));
                    break;
                case StepCode::BeginCall:
                    calls_.push_back(values_.size());
                    break;
                case StepCode::RangeArg:
                    if (!evaluator_.library.isRangeFunction(program.text(steps[size_t(step.b)].a))) {
                        // The call gives VALUE at once; its later arguments are not evaluated.
                        values_.resize(calls_.back());
                        calls_.pop_back();
                        values_.push_back(valueError());
                        at = size_t(step.b);
                        break;
                    }
                    if (step.a < 0) throw EngineException(program.text(-step.a - 1));
                    appendRange(program.range(step.a));
                    break;
                case StepCode::Call: {
                    auto first = values_.begin() + std::ptrdiff_t(calls_.back());
                    calls_.pop_back();
                    std::vector<CellValue> arguments(std::make_move_iterator(first),
                                                     std::make_move_iterator(values_.end()));
                    values_.erase(first, values_.end());
                    values_.push_back(evaluator_.library.call(program.text(step.a), arguments));
                    break;
                }
                case StepCode::Binary: {
                    CellValue right = std::move(values_.back());
                    values_.pop_back();
                    values_.back() = applyBinary(step.op, values_.back(), right);
                    break;
                }
                case StepCode::Negate:
                    values_.back() = negate(values_.back());
                    break;
            }
        }
        return values_.empty() ? valueError() : std::move(values_.back());
    }

    // The value a formula reads from a cell: a formula cell's result, else
    // the stored value. A formula cell without a known result is noted as
    // missing and reads as empty for this run.
    CellValue read(const CellAddress& address) {
        if (!context_.evaluating.empty() && context_.evaluating.count(address)) throw cycleAt(address);
        FormulaResults::Entry* entry = results_.find(address);
        if (!entry) {
            formulaText_.clear();
            CellValue stored = context_.sheet.readCell(address, formulaText_);
            if (formulaText_.empty()) return stored;
            entry = &results_.add(address, evaluator_.entryFor(formulaText_));
        }
        switch (entry->state) {
            case FormulaResults::State::Active:
                throw cycleAt(address);
            case FormulaResults::State::Fresh:
                if (entry->cycle) throw cycleAt(address);
                return entry->value;
            case FormulaResults::State::Stale:
                break;
        }
        missing_.push_back(address);
        return CellValue();
    }

    void appendRange(const core::types::CellRange& range) {
        // Cells past the used area are empty and would be skipped: stop at its edge.
        std::optional<CellAddress> last = context_.sheet.getLastUsedCell();
        if (!last) return;
        const int32_t lastRow = std::min(range.end.row.value, last->row.value);
        const int32_t lastColumn = std::min(range.end.column.value, last->column.value);
        for (int32_t row = range.start.row.value; row <= lastRow; ++row) {
            if (!context_.isRowVisible(row)) continue;
            for (int32_t column = range.start.column.value; column <= lastColumn; ++column) {
                CellValue value = read(CellAddress(row, column));
                if (!value.isEmpty()) values_.push_back(std::move(value));
            }
        }
    }

    FormulaEvaluator& evaluator_;
    EvaluationContext& context_;
    FormulaResults& results_;
    std::vector<CellAddress>& stack_;
    std::vector<CellAddress>& missing_;
    std::vector<CellValue>& values_;
    std::vector<size_t>& calls_;
    std::string& formulaText_;
};

bool EvaluationContext::isRowVisible(int64_t row) const { return !rowFilter || rowFilter(row); }

bool EvaluationContext::isEvaluating(const CellAddress& address) const {
    if (evaluating.count(address)) return true;
    const FormulaResults::Entry* entry = results.find(address);
    return entry && entry->state == FormulaResults::State::Active;
}

void EvaluationContext::markEvaluating(const CellAddress& address) { evaluating.insert(address); }

void EvaluationContext::unmarkEvaluating(const CellAddress& address) { evaluating.erase(address); }

namespace {

// The kept form of a parsed formula: its program, or VALUE for a tree that is an error.
FormulaResults::Entry entryFromTree(const formula::ASTNode& root) {
    FormulaResults::Entry entry;
    if (root.type == NodeType::Error) {
        entry.value = valueError();
        entry.state = FormulaResults::State::Fresh;
    } else {
        entry.program = formula::compileFormula(root);
    }
    return entry;
}

}  // namespace

FormulaResults::Entry FormulaEvaluator::entryFor(const std::string& text) const {
    if (text.front() != '=') {
        FormulaResults::Entry entry;
        entry.value = CellValue::fromText(text);
        entry.state = FormulaResults::State::Fresh;
        return entry;
    }
    try {
        return entryFromTree(parser.parse(text));
    } catch (const std::exception&) {
        // The cell reads as #VALUE!, as the sheet shows it.
        FormulaResults::Entry entry;
        entry.value = valueError();
        entry.state = FormulaResults::State::Fresh;
        entry.unreadable = true;
        return entry;
    }
}

FormulaResults& FormulaEvaluator::resultsFor(formula::FormulaSheetView& sheet, std::optional<FormulaResults>& own) {
    // A row filter may answer differently from one call to the next, so
    // what ranges read is not kept while one is set.
    if (FormulaResults* kept = rowFilter ? nullptr : sheet.resultCache()) return *kept;
    return own.emplace(false);
}

std::optional<CellValue> FormulaEvaluator::keptResult(formula::FormulaSheetView& sheet, const CellAddress& cell) {
    std::lock_guard lock(mutex_);
    FormulaResults* kept = rowFilter ? nullptr : sheet.resultCache();
    const FormulaResults::Entry* entry = kept ? kept->find(cell) : nullptr;
    if (!entry || entry->state != FormulaResults::State::Fresh || entry->unreadable) return std::nullopt;
    return entry->cycle ? CellValue::error(ErrorType::CYCLE) : entry->value;
}

CellValue FormulaEvaluator::evaluate(std::string_view text, formula::FormulaSheetView& sheet, const CellAddress& cell) {
    if (text.empty() || text.front() != '=') return CellValue::fromText(text);
    std::lock_guard lock(mutex_);
    // The own cell is under evaluation when it holds this very formula;
    // callers may also evaluate a formula of their own at some cell.
    if (sheet.getFormulaText(cell) == text) return evaluateStoredLocked(text, sheet, cell);

    formula::ASTNode root = parser.parse(text);
    if (root.type == NodeType::Error) return valueError();
    std::optional<FormulaResults> ownResults;
    EvaluationContext context(sheet, cell, rowFilter, resultsFor(sheet, ownResults));
    return Evaluation(*this, context).resultOf(formula::compileFormula(root));
}

CellValue FormulaEvaluator::evaluateStored(std::string_view text, formula::FormulaSheetView& sheet,
                                           const CellAddress& cell) {
    if (text.empty() || text.front() != '=') return CellValue::fromText(text);
    std::lock_guard lock(mutex_);
    return evaluateStoredLocked(text, sheet, cell);
}

CellValue FormulaEvaluator::evaluateStoredLocked(std::string_view text, formula::FormulaSheetView& sheet,
                                                 const CellAddress& cell) {
    std::optional<FormulaResults> ownResults;
    FormulaResults& results = resultsFor(sheet, ownResults);
    FormulaResults::Entry* entry = results.find(cell);
    if (!entry || entry->unreadable) {
        // A bad first token raises to the caller; formulas that read this
        // cell read #VALUE! from it.
        formula::ASTNode root = parser.parse(text);
        if (!entry) entry = &results.add(cell, entryFromTree(root));
    }
    if (entry->state == FormulaResults::State::Fresh)
        return entry->cycle ? CellValue::error(ErrorType::CYCLE) : entry->value;
    EvaluationContext context(sheet, cell, rowFilter, results);
    return Evaluation(*this, context).resultOf(cell);
}

}  // namespace spreadsheet::services::data
