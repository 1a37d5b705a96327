/*
 * Turns formula text into a syntax tree in a single pass, with one token of lookahead. Each
 * grammar function handles one precedence level and calls the next tighter one for its operands,
 * so comparisons sit at the top and literals, references, calls and parentheses at the bottom. The
 * functions share the lexer's current token: on entry it is the first token of their construct, on
 * return the first one after it. Failures travel as exceptions, and parse turns those raised after
 * the first token into an Error node.
 */
#include "spreadsheet/formula/parser.h"

#include <cstdio>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::formula {

using core::errors::EngineException;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The lexer's white space: nothing else separates tokens.
bool isLexerSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// White space trimmed from both ends of a formula before lexing.
bool isTrimSpace(char c) { return isLexerSpace(c) || c == '\v' || c == '\f'; }

// The character at `at` as an error message names it: the whole UTF-8
// sequence, or a byte that starts none written as \xHH, so that the message
// stays valid UTF-8.
std::string characterAt(std::string_view text, size_t at) {
    size_t length = core::types::utf8SequenceLength(text, at);
    if (length > 0) return std::string(text.substr(at, length));
    char escaped[8];
    // The cast to unsigned char keeps a byte such as 0xFF from being sign-extended, which would
    // print eight hex digits where char is signed.
    std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
    return escaped;
}

// The lexer applies this to names but not to references, so "sum" becomes SUM while "a1" stays as
// typed.
std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// One parse: the lexer of the text under way and the nesting depth reached.
class ParseRun {
public:
    explicit ParseRun(std::string input) : lexer_(std::move(input)) {}

    // Parses one comparison and then insists on the end of input, so leftovers are not dropped
    // silently: "1 2" stops after the 1 and fails with position 2. Positions are byte offsets in
    // the text the lexer was given, after parse has removed the "=" and the outer white space.
    ASTNode parseFormula() {
        ASTNode root = comparison();
        const FormulaToken& token = lexer_.current;
        if (token.type != TokenType::Eof)
            throw EngineException("Unexpected token at position " + std::to_string(token.position));
        return root;
    }

private:
    const FormulaToken& current() const { return lexer_.current; }

    // Consumes a token of the given kind or fails naming both kinds.
    void expect(TokenType type) {
        if (current().type != type)
            throw EngineException(std::string("Expected ") + tokenTypeName(type) + " but got " +
                                  tokenTypeName(current().type));
        lexer_.advance();
    }

    // Guards one level of nesting (parenthesis, call or unary minus).
    struct NestingGuard {
        // Counts up on entry and down on leaving the scope, also when an exception passes through.
        // Level 256 is accepted and level 257 throws, which bounds the recursion of the grammar
        // functions.
        explicit NestingGuard(int& depth) : depth_(depth) {
            if (++depth_ > kMaxNestingDepth) throw EngineException(kNestingTooDeepMessage);
        }
        ~NestingGuard() { --depth_; }
        int& depth_;
    };

    static ASTNode binary(std::string op, ASTNode left, ASTNode right) {
        ASTNode node(NodeType::BinaryOp, "", std::move(op));
        node.children.push_back(std::make_unique<ASTNode>(std::move(left)));
        node.children.push_back(std::make_unique<ASTNode>(std::move(right)));
        return node;
    }

    static bool isComparison(TokenType t) {
        return t == TokenType::Equal || t == TokenType::NotEqual || t == TokenType::LessThan ||
               t == TokenType::GreaterThan || t == TokenType::LessEqual || t == TokenType::GreaterEqual;
    }

    // The loop folds to the left, so 1<2<3 becomes (1<2)<3.
    ASTNode comparison() {
        ASTNode left = additive();
        while (isComparison(current().type)) {
            // The operator text is copied before advance, because advance overwrites the current
            // token.
            std::string op = current().text;
            lexer_.advance();
            left = binary(std::move(op), std::move(left), additive());
        }
        return left;
    }

    // Takes its operands from multiplicative, so in 2+3*4 the product is grouped first. Folding to
    // the left makes 8-3-2 equal (8-3)-2, which is 3 rather than 7.
    ASTNode additive() {
        ASTNode left = multiplicative();
        while (current().type == TokenType::Plus || current().type == TokenType::Minus) {
            std::string op = current().text;
            lexer_.advance();
            left = binary(std::move(op), std::move(left), multiplicative());
        }
        return left;
    }

    // Both operands come from unary, so 2*-3 parses without parentheses.
    ASTNode multiplicative() {
        ASTNode left = unary();
        while (current().type == TokenType::Multiply || current().type == TokenType::Divide) {
            std::string op = current().text;
            lexer_.advance();
            left = binary(std::move(op), std::move(left), unary());
        }
        return left;
    }

    // Minus binds tighter than the binary operators: -2*3 is (-2)*3. The method calls itself for
    // the operand, so --5 gives two nested nodes and uses two nesting levels. There is no unary
    // plus; a leading "+" goes on to primary and fails there.
    ASTNode unary() {
        if (current().type != TokenType::Minus) return primary();
        NestingGuard guard(depth_);
        lexer_.advance();
        ASTNode node(NodeType::UnaryOp, "", "-");
        node.children.push_back(std::make_unique<ASTNode>(unary()));
        return node;
    }

    ASTNode primary() {
        // The token is a copy, since advance replaces the current one before its text is moved
        // into the node.
        FormulaToken token = current();
        switch (token.type) {
            case TokenType::Number:
                lexer_.advance();
                return ASTNode(NodeType::Number, std::move(token.text));
            case TokenType::String:
                lexer_.advance();
                return ASTNode(NodeType::String, std::move(token.text));
            case TokenType::CellRef:
                lexer_.advance();
                return ASTNode(NodeType::CellRef, std::move(token.text));
            case TokenType::Range:
                lexer_.advance();
                return ASTNode(NodeType::Range, std::move(token.text));
            case TokenType::Identifier:
                return identifier();
            case TokenType::LeftParen: {
                NestingGuard guard(depth_);
                lexer_.advance();
                // Parentheses leave no node of their own; the grouping shows only in the shape of
                // the tree.
                ASTNode inner = comparison();
                expect(TokenType::RightParen);
                return inner;
            }
            default:
                // At the end of input the token text is empty, so "1+" fails with "Unexpected
                // token: " and nothing after the colon.
                throw EngineException("Unexpected token: " + token.text);
        }
    }

    // A TRUE/FALSE literal or a function call.
    ASTNode identifier() {
        std::string name = current().text;
        lexer_.advance();
        // The lexer has upper-cased the name, so "true" matches too. Literals take no parentheses:
        // for the formula TRUE() this returns at once, and parseFormula rejects the left-over "("
        // at position 4.
        if (name == "TRUE" || name == "FALSE") return ASTNode(NodeType::Boolean, std::move(name));
        if (current().type != TokenType::LeftParen)
            throw EngineException("Expected '(' after function name: " + name);
        NestingGuard guard(depth_);
        expect(TokenType::LeftParen);
        ASTNode call(NodeType::Function, std::move(name));
        // An empty argument list is allowed, but each comma needs an expression after it: SUM(1,)
        // reaches primary with ")" and fails.
        if (current().type != TokenType::RightParen) {
            call.children.push_back(std::make_unique<ASTNode>(comparison()));
            while (current().type == TokenType::Comma) {
                lexer_.advance();
                call.children.push_back(std::make_unique<ASTNode>(comparison()));
            }
        }
        expect(TokenType::RightParen);
        return call;
    }

    Lexer lexer_;
    int depth_ = 0;
};

}  // namespace

const char* tokenTypeName(TokenType type) {
    switch (type) {
        case TokenType::Eof: return "EOF";
        case TokenType::Number: return "Number";
        case TokenType::String: return "String";
        case TokenType::Identifier: return "Identifier";
        case TokenType::CellRef: return "CellRef";
        case TokenType::Range: return "Range";
        case TokenType::Plus: return "Plus";
        case TokenType::Minus: return "Minus";
        case TokenType::Multiply: return "Multiply";
        case TokenType::Divide: return "Divide";
        case TokenType::Equal: return "Equal";
        case TokenType::NotEqual: return "NotEqual";
        case TokenType::LessThan: return "LessThan";
        case TokenType::GreaterThan: return "GreaterThan";
        case TokenType::LessEqual: return "LessEqual";
        case TokenType::GreaterEqual: return "GreaterEqual";
        case TokenType::LeftParen: return "LeftParen";
        case TokenType::RightParen: return "RightParen";
        case TokenType::Comma: return "Comma";
        case TokenType::Colon: return "Colon";
    }
    return "";
}

// The result is a view into the caller's text and is valid only as long as that text. White space
// alone gives an empty view.
std::string_view trimFormulaSpace(std::string_view text) {
    while (!text.empty() && isTrimSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimSpace(text.back())) text.remove_suffix(1);
    return text;
}

Lexer::Lexer(std::string text) : input(std::move(text)) { current = readToken(); }

FormulaToken Lexer::advance() {
    current = readToken();
    return current;
}

// Reads the token at position and leaves position just past it. At the end of the input it returns
// Eof again on every further call, placed at the input's length.
FormulaToken Lexer::readToken() {
    const size_t n = input.size();
    while (position < n && isLexerSpace(input[position])) ++position;
    const size_t start = position;
    if (start >= n) return FormulaToken{TokenType::Eof, "", n};
    const char c = input[start];

    // Number: digits with at most one point; no sign, no exponent.
    if (isDigit(c) || (c == '.' && start + 1 < n && isDigit(input[start + 1]))) {
        // A second point ends the number: "1.2.3" gives 1.2 and then .3 as a separate number,
        // which the grammar rejects. A trailing point stays in the token, as in "5.".
        bool seenPoint = false;
        while (position < n && (isDigit(input[position]) || (input[position] == '.' && !seenPoint))) {
            if (input[position] == '.') seenPoint = true;
            ++position;
        }
        return FormulaToken{TokenType::Number, input.substr(start, position - start), start};
    }

    // String: backslash + quote stands for a quote; nothing else is an escape.
    if (c == '"') {
        std::string text;
        ++position;
        while (position < n) {
            char ch = input[position];
            // Both characters are skipped together, or the quote would end the string on the next
            // turn. A backslash before anything else is kept as an ordinary character.
            if (ch == '\\' && position + 1 < n && input[position + 1] == '"') {
                text += '"';
                position += 2;
                continue;
            }
            if (ch == '"') {
                ++position;
                return FormulaToken{TokenType::String, std::move(text), start};
            }
            text += ch;
            ++position;
        }
        throw EngineException("Unterminated string");
    }

    // Word: a function name, a cell reference or a range.
    if (isLetter(c)) {
        while (position < n && isLetter(input[position])) ++position;
        // Names of column functions join words with "_" (PREDICT_LINEAR);
        // such a word is always a name, never a reference.
        if (position + 1 < n && input[position] == '_' && isLetter(input[position + 1])) {
            while (position < n && (isLetter(input[position]) || input[position] == '_')) ++position;
            return FormulaToken{TokenType::Identifier, upperAscii(input.substr(start, position - start)), start};
        }
        if (position >= n || !isDigit(input[position]))
            return FormulaToken{TokenType::Identifier, upperAscii(input.substr(start, position - start)), start};
        while (position < n && isDigit(input[position])) ++position;
        const size_t refEnd = position;
        if (position + 1 < n && input[position] == ':' && isLetter(input[position + 1])) {
            // Looks ahead with p and moves position only once both letters and digits follow the
            // colon. "A1:B2" is one Range token, while "A1:B" gives the reference A1 and then a
            // Colon. White space around the colon also prevents a range.
            size_t p = position + 1;
            while (p < n && isLetter(input[p])) ++p;
            if (p < n && isDigit(input[p])) {
                while (p < n && isDigit(input[p])) ++p;
                position = p;
                return FormulaToken{TokenType::Range, input.substr(start, p - start), start};
            }
        }
        position = refEnd;
        return FormulaToken{TokenType::CellRef, input.substr(start, refEnd - start), start};
    }

    ++position;
    switch (c) {
        case '(': return FormulaToken{TokenType::LeftParen, "(", start};
        case ')': return FormulaToken{TokenType::RightParen, ")", start};
        case '*': return FormulaToken{TokenType::Multiply, "*", start};
        case '+': return FormulaToken{TokenType::Plus, "+", start};
        case ',': return FormulaToken{TokenType::Comma, ",", start};
        case '-': return FormulaToken{TokenType::Minus, "-", start};
        case '/': return FormulaToken{TokenType::Divide, "/", start};
        case ':': return FormulaToken{TokenType::Colon, ":", start};
        case '=': return FormulaToken{TokenType::Equal, "=", start};
        case '<':
            if (position < n && input[position] == '=') {
                ++position;
                return FormulaToken{TokenType::LessEqual, "<=", start};
            }
            if (position < n && input[position] == '>') {
                ++position;
                return FormulaToken{TokenType::NotEqual, "<>", start};
            }
            return FormulaToken{TokenType::LessThan, "<", start};
        case '>':
            if (position < n && input[position] == '=') {
                ++position;
                return FormulaToken{TokenType::GreaterEqual, ">=", start};
            }
            return FormulaToken{TokenType::GreaterThan, ">", start};
        default:
            break;
    }
    // Undoes the step above, so that position still points at the offending character when the
    // exception leaves.
    position = start;
    throw EngineException("Unexpected character: " + characterAt(input, start));
}

ASTNode::~ASTNode() {
    // Move every descendant into a work list and release them one by one,
    // each with its children already taken away.
    std::vector<std::unique_ptr<ASTNode>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<ASTNode> node = std::move(pending.back());
        pending.pop_back();
        if (!node) continue;
        for (auto& child : node->children) pending.push_back(std::move(child));
        // The entries are null by now. Clearing them means that the destructor run for node at the
        // end of this turn finds no work, so destructor calls do not nest with the depth of the
        // tree.
        node->children.clear();
    }
}

// Empty text and a lone "=" give an empty String node, not an error, while "= " reaches the
// grammar as empty input and becomes an Error node. Only a "=" in the very first place is removed,
// so " =1" fails on the "=".
ASTNode FormulaParser::parse(std::string_view text) const {
    if (text.empty() || text == "=") return ASTNode(NodeType::String, "");
    if (text.front() == '=') text.remove_prefix(1);
    // Building the run reads the first token; its failure leaves parse.
    ParseRun run{std::string(trimFormulaSpace(text))};
    try {
        return run.parseFormula();
    } catch (const EngineException& e) {
        return ASTNode(NodeType::Error, e.what());
    }
}

}  // namespace spreadsheet::formula
