#pragma once
// The cell formula language: tokens, the lexer, the syntax tree and the
// recursive-descent parser. The parser only builds trees; evaluation lives in
// the formula evaluator.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spreadsheet::formula {

// Token kinds of cell formulas. The member names are also the texts that the
// parser's messages use (see tokenTypeName); the end of input is `Eof`, "EOF".
enum class TokenType : int32_t {
    Eof = 0,
    Number = 1,
    String = 2,
    Identifier = 3,
    CellRef = 4,
    Range = 5,
    Plus = 6,
    Minus = 7,
    Multiply = 8,
    Divide = 9,
    Equal = 10,
    NotEqual = 11,
    LessThan = 12,
    GreaterThan = 13,
    LessEqual = 14,
    GreaterEqual = 15,
    LeftParen = 16,
    RightParen = 17,
    Comma = 18,
    Colon = 19,
};

// "EOF", "Number", ..., "Colon".
const char* tokenTypeName(TokenType type);

// The text without the white space (space, tab, line feed, carriage return,
// vertical tab, form feed) at either end.
std::string_view trimFormulaSpace(std::string_view text);

struct FormulaToken {
    TokenType type = TokenType::Eof;
    std::string text;       // the lexeme; a string's contents without the quotes
    uint64_t position = 0;  // byte offset of the first character (a string's opening quote)
};

// Cuts a formula text into tokens, one per advance. Bad characters and
// unterminated strings raise the engine's general exception.
class Lexer {
public:
    // Stores the input and reads the first token at once (which may raise).
    explicit Lexer(std::string input);
    virtual ~Lexer() = default;

    virtual FormulaToken currentToken() const { return current; }
    virtual FormulaToken advance();

    std::string input;
    uint64_t position = 0;
    FormulaToken current;

private:
    FormulaToken readToken();
};

enum class NodeType : int32_t {
    Number = 0,
    String = 1,
    Boolean = 2,
    CellRef = 3,
    Range = 4,
    Function = 5,
    BinaryOp = 6,
    UnaryOp = 7,
    Error = 8,
};

class ASTNode {
public:
    ASTNode() = default;
    ASTNode(NodeType type, std::string value, std::string op = {})
        : type(type), value(std::move(value)), op(std::move(op)) {}
    ASTNode(ASTNode&&) noexcept = default;
    ASTNode& operator=(ASTNode&&) noexcept = default;
    // Tears the tree down without recursion, so long operator chains cannot
    // exhaust the stack.
    ~ASTNode();

    NodeType type = NodeType::Error;
    std::string value;  // literal, reference, function name or error message
    std::string op;     // operator lexeme of BinaryOp and UnaryOp nodes
    std::vector<std::unique_ptr<ASTNode>> children;
};

// Nesting of parentheses, calls and unary minus deeper than this fails the
// parse with kNestingTooDeepMessage.
inline constexpr int kMaxNestingDepth = 256;
inline constexpr const char* kNestingTooDeepMessage = "Formula nesting exceeds 256 levels";

class FormulaParser {
public:
    virtual ~FormulaParser() = default;

    // Never returns a null tree: syntax errors come back as an Error node
    // whose value is the message. A bad first token raises the lexer's
    // exception instead. Holds no state between calls, so one parser may
    // serve several threads.
    virtual ASTNode parse(std::string_view text) const;
};

}  // namespace spreadsheet::formula
