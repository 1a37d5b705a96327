/*
 * Flattens a parse tree into steps for a stack machine. A leaf emits its step at once; an inner
 * node gets a frame, and its own step follows when its children are done, so operands come before
 * their operator. Literals, names, messages and ranges go into side tables that steps refer to by
 * index. Text that fails to convert becomes a step carrying the message, so the failure surfaces
 * when that step runs and not during compilation.
 */
#include "spreadsheet/formula/formula_program.h"

#include <charconv>
#include <variant>

#include "spreadsheet/formula/operand_numbers.h"

namespace spreadsheet::formula {

using core::types::CellValue;
using core::types::ErrorType;

namespace {

BinaryOperator binaryOperator(const std::string& op) {
    static const std::pair<const char*, BinaryOperator> kOperators[] = {
        {"+", BinaryOperator::Add},       {"-", BinaryOperator::Subtract},     {"*", BinaryOperator::Multiply},
        {"/", BinaryOperator::Divide},    {"=", BinaryOperator::Equal},        {"<>", BinaryOperator::NotEqual},
        {"<", BinaryOperator::Less},      {">", BinaryOperator::Greater},      {"<=", BinaryOperator::LessEqual},
        {">=", BinaryOperator::GreaterEqual},
    };
    for (const auto& [text, value] : kOperators)
        if (op == text) return value;
    // An unlisted operator still yields a Binary step, so both operands are evaluated before the
    // error appears.
    return BinaryOperator::Unknown;
}

// A number literal: with a point a floating number, else a 64-bit integer;
// nothing when it does not convert.
std::optional<std::variant<int64_t, double>> numberLiteral(const std::string& lexeme) {
    const char* first = lexeme.data();
    const char* last = first + lexeme.size();
    if (lexeme.find('.') != std::string::npos) {
        double x = 0.0;
        auto [ptr, ec] = std::from_chars(first, last, x);
        // The whole text must be consumed and fit the type. 9223372036854775808 is one past the
        // largest int64_t, so it gives nothing and enter emits a Raise step.
        if (ec == std::errc() && ptr == last) return x;
    } else {
        int64_t n = 0;
        auto [ptr, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && ptr == last) return n;
    }
    return std::nullopt;
}

// Serves one run: run moves the finished program out, so compileFormula makes a new Compiler for
// each tree.
class Compiler {
public:
    FormulaProgram run(const ASTNode& root) {
        program_.steps.reserve(4);
        enter(root);
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            const ASTNode& node = *frame.node;
            if (frame.next < node.children.size()) {
                const ASTNode& child = *node.children[frame.next++];
                // A range is accepted only as a direct argument of a function. Anywhere else it
                // goes through enter and becomes a VALUE error.
                if (node.type == NodeType::Function && child.type == NodeType::Range) {
                    // The step's index is saved because the call it belongs to has no position
                    // yet; finish fills it in.
                    frame.rangeSteps.push_back(program_.steps.size());
                    emit(StepCode::RangeArg, rangeIndex(child.value));
                } else {
                    enter(child);  // may add a frame: `frame` is not used after this
                }
                continue;
            }
            // Reached when all children have emitted their steps. The tree for 1 + 2 * 3 gives 1,
            // 2, 3, Multiply, Add.
            finish(frame);
            frames_.pop_back();
        }
        return std::move(program_);
    }

private:
    struct Frame {
        const ASTNode* node;
        size_t next = 0;
        std::vector<size_t> rangeSteps;
    };

    // Allocated on first use, so a formula of integers, cell references and operators leaves
    // `data` null. The program's accessors may therefore be called only with indexes found in its
    // steps.
    FormulaProgramData& data() {
        if (!program_.data) program_.data = std::make_unique<FormulaProgramData>();
        return *program_.data;
    }
    int32_t addConstant(CellValue value) {
        data().constants.push_back(std::move(value));
        return int32_t(data().constants.size() - 1);
    }
    int32_t addText(std::string text) {
        data().texts.push_back(std::move(text));
        return int32_t(data().texts.size() - 1);
    }
    void emit(StepCode code, int32_t a = 0, int32_t b = 0, BinaryOperator op = BinaryOperator::Add) {
        program_.steps.push_back(FormulaStep{code, op, a, b});
    }
    void emitConstant(CellValue value) { emit(StepCode::Constant, addConstant(std::move(value))); }
    void emitValueError() { emitConstant(CellValue::error(ErrorType::VALUE)); }
    // Integers, the commonest literals, are kept in the step itself.
    void emitNumber(const std::variant<int64_t, double>& number) {
        if (const double* x = std::get_if<double>(&number)) return emitConstant(automaticNumber(*x));
        // Split through unsigned types so that the bit pattern survives for negative numbers too.
        // 4294967301 is 2^32 + 5, so `a` = 1 and `b` = 5; for -1 both halves are -1.
        auto bits = uint64_t(std::get<int64_t>(number));
        emit(StepCode::Integer, int32_t(uint32_t(bits >> 32)), int32_t(uint32_t(bits)));
    }

    int32_t rangeIndex(const std::string& text) {
        try {
            data().ranges.push_back(core::types::parseCellRange(text));
            return int32_t(data().ranges.size() - 1);
        } catch (const std::exception& e) {
            // Messages are coded below zero to keep them apart from range indexes; the extra -1 is
            // needed because text 0 has no negative. Text 2 becomes -3, and -a - 1 gives 2 back.
            return -1 - addText(e.what());
        }
    }

    // Emits a leaf at once; an inner node gets a frame that walks its children.
    void enter(const ASTNode& node) {
        switch (node.type) {
            case NodeType::Number:
                if (auto number = numberLiteral(node.value)) emitNumber(*number);
                else emit(StepCode::Raise, addText("Number out of range: " + node.value));
                return;
            case NodeType::String:
                emitConstant(CellValue::fromText(node.value));
                return;
            case NodeType::Boolean:
                emitConstant(CellValue::fromBoolean(node.value == "TRUE"));
                return;
            case NodeType::CellRef:
                try {
                    core::types::CellAddress address = core::types::parseCellAddress(node.value);
                    emit(StepCode::CellRef, address.row.value, address.column.value);
                } catch (const std::exception& e) {
                    // The parse error is stored as text and not thrown, so steps placed before
                    // this one still run first.
                    emit(StepCode::Raise, addText(e.what()));
                }
                return;
            case NodeType::Function:
                // Marks where the arguments start and so must precede them; the matching Call has
                // no argument count.
                emit(StepCode::BeginCall);
                break;
            case NodeType::BinaryOp:
                // A node with the wrong number of operands is replaced by the error as a whole;
                // its children are not visited and emit nothing.
                if (node.children.size() != 2) return emitValueError();
                break;
            case NodeType::UnaryOp:
                if (node.children.size() != 1 || node.op != "-") return emitValueError();
                break;
            case NodeType::Range:
            case NodeType::Error:
                return emitValueError();
        }
        frames_.push_back(Frame{&node, 0, {}});
    }

    void finish(const Frame& frame) {
        const ASTNode& node = *frame.node;
        if (node.type == NodeType::Function) {
            // Taken before emit, so it is the index the Call step is about to get. For SUM(A1:A2,
            // 3) the steps are 0 BeginCall, 1 RangeArg, 2 Integer, 3 Call, and step 1 gets `b` =
            // 3.
            auto call = int32_t(program_.steps.size());
            emit(StepCode::Call, addText(node.value));
            for (size_t step : frame.rangeSteps) program_.steps[step].b = call;
        } else if (node.type == NodeType::BinaryOp) {
            emit(StepCode::Binary, 0, 0, binaryOperator(node.op));
        } else {
            // Only a unary minus with one operand can arrive here, since enter turns other unary
            // nodes into errors and leaves get no frame.
            emit(StepCode::Negate);
        }
    }

    FormulaProgram program_;
    std::vector<Frame> frames_;
};

}  // namespace

FormulaProgram compileFormula(const ASTNode& root) { return Compiler().run(root); }

}  // namespace spreadsheet::formula
