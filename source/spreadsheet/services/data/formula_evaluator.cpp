#include "spreadsheet/services/data/formula_evaluator.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/formula/operand_numbers.h"

namespace spreadsheet::services::data {

using core::errors::CircularReferenceException;
using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;
using core::types::ErrorType;
using formula::ASTNode;
using formula::NodeType;

namespace {

// Raised when evaluation nests deeper than kMaxEvaluationDepth; it ends the
// whole formula, like a cycle does.
class EvaluationTooDeep : public EngineException {
public:
    EvaluationTooDeep() : EngineException("Formula evaluation nests too deeply") {}
};

// Counts one level of evaluation nesting for the guard's lifetime.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) {
        if (++depth_ > kMaxEvaluationDepth) {
            --depth_;
            throw EvaluationTooDeep();
        }
    }
    ~DepthGuard() { --depth_; }

private:
    int& depth_;
};

CellValue valueError() { return CellValue::error(ErrorType::VALUE); }

// A number literal: with a point a floating number, else a 64-bit integer.
CellValue numberLiteral(const std::string& lexeme) {
    const char* first = lexeme.data();
    const char* last = first + lexeme.size();
    if (lexeme.find('.') != std::string::npos) {
        double x = 0.0;
        auto [ptr, ec] = std::from_chars(first, last, x);
        if (ec == std::errc() && ptr == last) return formula::automaticNumber(x);
    } else {
        int64_t n = 0;
        auto [ptr, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && ptr == last) return formula::integerNumber(n);
    }
    throw EngineException("Number out of range: " + lexeme);
}

// +, - and * of two numbers: exact in 64 bits when both are whole and the
// result fits, else floating point.
CellValue arithmetic(char op, double l, double r) {
    if (op == '/') {
        if (r == 0.0) return CellValue::error(ErrorType::DIV0);
        return formula::automaticNumber(l / r);
    }
    auto wl = formula::wholeValue(l);
    auto wr = formula::wholeValue(r);
    int64_t exact = 0;
    switch (op) {
        case '+':
            if (wl && wr && !__builtin_add_overflow(*wl, *wr, &exact)) return formula::integerNumber(exact);
            return formula::automaticNumber(l + r);
        case '-':
            if (wl && wr && !__builtin_sub_overflow(*wl, *wr, &exact)) return formula::integerNumber(exact);
            return formula::automaticNumber(l - r);
        default:
            // A zero left operand gives an automatic zero.
            if (wl && wr && *wl != 0 && !__builtin_mul_overflow(*wl, *wr, &exact))
                return formula::integerNumber(exact);
            return formula::automaticNumber(l * r);
    }
}

bool compareResult(const std::string& op, int order) {
    if (op == "=") return order == 0;
    if (op == "<>") return order != 0;
    if (op == "<") return order < 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    return order >= 0;  // ">="
}

CellValue comparison(const std::string& op, const CellValue& left, const CellValue& right) {
    const bool leftEmpty = left.isEmpty();
    const bool rightEmpty = right.isEmpty();
    if (leftEmpty && rightEmpty) return CellValue::fromBoolean(op == "=" || op == "<=" || op == ">=");
    if (leftEmpty || rightEmpty) return CellValue::fromBoolean(op == "<>");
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

CellValue applyBinary(const std::string& op, const CellValue& left, const CellValue& right) {
    if (op == "+" || op == "-" || op == "*" || op == "/") {
        CellValue l = formula::operandNumber(left);
        CellValue r = formula::operandNumber(right);
        if (l.isError()) return l;
        if (r.isError()) return r;
        return arithmetic(op[0], l.asNumber(), r.asNumber());
    }
    if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=")
        return comparison(op, left, right);
    return valueError();
}

}  // namespace

bool EvaluationContext::isRowVisible(int64_t row) const { return !rowFilter || rowFilter(row); }

bool EvaluationContext::isEvaluating(const CellAddress& address) const {
    return evaluating.count(address.toString()) > 0;
}

void EvaluationContext::markEvaluating(const CellAddress& address) { evaluating.emplace(address.toString(), address); }

void EvaluationContext::unmarkEvaluating(const CellAddress& address) { evaluating.erase(address.toString()); }

CellValue FormulaEvaluator::evaluate(std::string_view text, formula::FormulaSheetView& sheet,
                                     const CellAddress& cell) {
    if (text.empty() || text.front() != '=') return CellValue::fromText(text);
    ASTNode root = parser.parse(text);
    if (root.type == NodeType::Error) return valueError();

    EvaluationContext context(sheet, cell, rowFilter);
    try {
        // The own cell is under evaluation when it holds this very formula;
        // callers may also evaluate a formula of their own at some cell.
        if (sheet.getFormulaText(cell) == text) context.markEvaluating(cell);
        return evaluateNode(root, context);
    } catch (const CircularReferenceException&) {
        return CellValue::error(ErrorType::CYCLE);
    } catch (const std::exception&) {
        return valueError();
    }
}

CellValue FormulaEvaluator::cellValue(const CellAddress& address, EvaluationContext& context) {
    std::string text = context.sheet.getFormulaText(address);
    if (text.empty()) return context.sheet.getStoredValue(address);
    if (auto known = context.computed.find(address); known != context.computed.end()) return known->second;

    CellValue result;
    if (text.front() != '=') {
        result = CellValue::fromText(text);
    } else {
        DepthGuard guard(context.depth);
        context.markEvaluating(address);
        try {
            ASTNode root = parser.parse(text);
            result = root.type == NodeType::Error ? valueError() : evaluateNode(root, context);
        } catch (const CircularReferenceException&) {
            throw;
        } catch (const EvaluationTooDeep&) {
            throw;
        } catch (const EngineException&) {
            // The referenced cell reads as #VALUE!, as the sheet shows it.
            result = valueError();
        }
        context.unmarkEvaluating(address);
    }
    context.computed.emplace(address, result);
    return result;
}

CellValue FormulaEvaluator::evaluateNode(const ASTNode& node, EvaluationContext& context) {
    DepthGuard guard(context.depth);
    switch (node.type) {
        case NodeType::Number:
            return numberLiteral(node.value);
        case NodeType::String:
            return CellValue::fromText(node.value);
        case NodeType::Boolean:
            return CellValue::fromBoolean(node.value == "TRUE");
        case NodeType::CellRef: {
            CellAddress address = core::types::parseCellAddress(node.value);
            if (context.isEvaluating(address))
                throw CircularReferenceException::create("Circular reference: " + node.value);
            return cellValue(address, context);
        }
        case NodeType::Function:
            return evaluateFunction(node, context);
        case NodeType::BinaryOp:
            if (node.children.size() != 2) return valueError();
            return evaluateChain(node, context);
        case NodeType::UnaryOp:
            return evaluateUnary(node, context);
        case NodeType::Range:
        case NodeType::Error:
            break;
    }
    return valueError();
}

CellValue FormulaEvaluator::evaluateChain(const ASTNode& node, EvaluationContext& context) {
    // Operators associate to the left, so long chains grow down the left
    // side: walk that spine in a loop rather than by recursion.
    std::vector<const ASTNode*> spine;
    const ASTNode* leftmost = &node;
    while (leftmost->type == NodeType::BinaryOp && leftmost->children.size() == 2) {
        spine.push_back(leftmost);
        leftmost = leftmost->children[0].get();
    }
    CellValue result = evaluateNode(*leftmost, context);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        CellValue right = evaluateNode(*(*it)->children[1], context);
        result = applyBinary((*it)->op, result, right);
    }
    return result;
}

CellValue FormulaEvaluator::evaluateUnary(const ASTNode& node, EvaluationContext& context) {
    if (node.children.size() != 1 || node.op != "-") return valueError();
    CellValue operand = formula::operandNumber(evaluateNode(*node.children[0], context));
    if (operand.isError()) return operand;
    double x = operand.asNumber();
    int64_t negated = 0;
    if (auto whole = formula::wholeValue(x); whole && !__builtin_sub_overflow(int64_t{0}, *whole, &negated))
        return formula::integerNumber(negated);
    return formula::automaticNumber(-x);
}

CellValue FormulaEvaluator::evaluateFunction(const ASTNode& node, EvaluationContext& context) {
    // The lexer has upper-cased the name.
    const std::string& name = node.value;
    std::vector<CellValue> arguments;
    for (const auto& child : node.children) {
        if (child->type == NodeType::Range) {
            if (!library.isRangeFunction(name)) return valueError();
            appendRange(child->value, context, arguments);
        } else {
            arguments.push_back(evaluateNode(*child, context));
        }
    }
    return library.call(name, arguments);
}

void FormulaEvaluator::appendRange(const std::string& rangeText, EvaluationContext& context,
                                   std::vector<CellValue>& out) {
    core::types::CellRange range = core::types::parseCellRange(rangeText);
    // Cells past the used area are empty and would be skipped: stop at its edge.
    std::optional<CellAddress> last = context.sheet.getLastUsedCell();
    if (!last) return;
    const int32_t lastRow = std::min(range.end.row.value, last->row.value);
    const int32_t lastColumn = std::min(range.end.column.value, last->column.value);
    for (int32_t row = range.start.row.value; row <= lastRow; ++row) {
        if (!context.isRowVisible(row)) continue;
        for (int32_t column = range.start.column.value; column <= lastColumn; ++column) {
            CellAddress address(row, column);
            if (context.isEvaluating(address))
                throw CircularReferenceException::create("Circular reference in range: " + rangeText);
            CellValue value = cellValue(address, context);
            if (!value.isEmpty()) out.push_back(std::move(value));
        }
    }
}

}  // namespace spreadsheet::services::data
