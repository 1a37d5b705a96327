/*
 * Checks the formula parser and its lexer by turning each parsed tree into a short text and
 * comparing that with the expected one. Faults reach a caller of the parser in two ways, and both
 * are covered: as an error node in the returned tree, or as an exception when the very first token
 * cannot be read. Further tests fix the nesting limit, the handling of very long operator chains,
 * and the UTF-8 form of messages for odd bytes. The last test leaves the parser out and steps
 * through the lexer's tokens directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/formula/parser.h"
#include "support/messages.h"

using namespace spreadsheet::formula;
using tamborix::test::messageOf;

namespace {

// A compact text of a tree: (l op r), (-x), NAME[args], "text", Error{message}.
std::string show(const ASTNode& node) {
    // Recurses through the children without checking how many there are, so it relies on the
    // parser giving a binary node two children and a unary node one. The default branch serves
    // leaves whose text stands in value, such as numbers, references and Booleans.
    switch (node.type) {
        case NodeType::String:
            // Quotes inside the value are not escaped again, so a string holding a"b"c shows as
            // "a"b"c".
            return "\"" + node.value + "\"";
        case NodeType::Function: {
            std::string out = node.value + "[";
            // The comma goes before every argument but the first, so a call without arguments
            // shows as SUM[].
            for (size_t i = 0; i < node.children.size(); ++i) out += (i ? "," : "") + show(*node.children[i]);
            return out + "]";
        }
        case NodeType::BinaryOp:
            // Each operator node gets its own parentheses, which makes grouping visible: 1+2*3
            // shows as (1+(2*3)). Parentheses typed in the formula leave no node of their own.
            return "(" + show(*node.children[0]) + node.op + show(*node.children[1]) + ")";
        case NodeType::UnaryOp:
            return "(" + node.op + show(*node.children[0]) + ")";
        case NodeType::Error:
            return "Error{" + node.value + "}";
        default:
            return node.value;
    }
}

// An exception from parse passes straight through here, so formulas with a bad first token need
// messageOf or a try block instead.
std::string parsed(const std::string& text) { return show(FormulaParser().parse(text)); }

}  // namespace

TEST(FormulaParser, BuildsTreesWithPrecedenceAndAssociativity) {
    struct Case {
        const char* formula;
        const char* tree;
    } cases[] = {
        {"", "\"\""},
        {"=", "\"\""},
        {"=1+2*3", "(1+(2*3))"},
        {"=-2*3", "((-2)*3)"},
        {"=1<2<3", "((1<2)<3)"},
        {"=2--3", "(2-(-3))"},
        {"=1-2-3", "((1-2)-3)"},
        {"=(1+2)*3", "((1+2)*3)"},
        {"=1<>2", "(1<>2)"},
        {"=1<=2", "(1<=2)"},
        {"=1>=2", "(1>=2)"},
        {"=1>2", "(1>2)"},
        {"=1=2", "(1=2)"},
        {"=8/4", "(8/4)"},
        {"=sum(a1:b2)", "SUM[a1:b2]"},
        {"=SUM()", "SUM[]"},
        {"=IF(B2>0, B2, 0)", "IF[(B2>0),B2,0]"},
        {"=true", "TRUE"},
        {"=False", "FALSE"},
        {"=.5+5.", "(.5+5.)"},
        {"  =1", "Error{Unexpected token: =}"},  // only a leading "=" is removed
        {"= 1 + A1 ", "(1+A1)"},
        {"=\"a\\\"b\\\"c\"", "\"a\"b\"c\""},
        {"=\"back\\slash\"", "\"back\\slash\""},
        {"=A1:b2", "A1:b2"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.formula), c.tree) << c.formula;
}

// Positions count from the character after the "=": in "=1.2.3" the lexer takes 1.2 at 0 to 2, and
// the rest is refused at 3. The end of the input has an empty text, which is why "=1+" ends its
// message after the colon.
TEST(FormulaParser, ReportsErrorsAsErrorNodes) {
    struct Case {
        const char* formula;
        const char* message;
    } cases[] = {
        {"=   ", "Unexpected token: "},
        {"=A1:", "Unexpected token at position 2"},
        {"=A1 : B2", "Unexpected token at position 3"},
        {"=A1:5", "Unexpected token at position 2"},
        {"=SUM(1,)", "Unexpected token: )"},
        {"=SUM(1 2)", "Expected RightParen but got Number"},
        {"=TRUE()", "Unexpected token at position 4"},
        {"=foo", "Expected '(' after function name: FOO"},
        {"=LOG10(5)", "Unexpected token at position 5"},
        {"=1+$A1", "Unexpected character: $"},
        {"=1+\"abc", "Unterminated string"},
        {"=(1+2", "Expected RightParen but got EOF"},
        {"=1+", "Unexpected token: "},
        {"=1 2", "Unexpected token at position 2"},
        {"=1.2.3", "Unexpected token at position 3"},
        {"=1%", "Unexpected character: %"},
        {"=+1", "Unexpected token: +"},
        {"=1+.", "Unexpected character: ."},
        // A character outside ASCII is named whole; a byte that starts no
        // character is written in hex, so the message stays UTF-8.
        {"=1+\xC3\xA9", "Unexpected character: \xC3\xA9"},
        {"=1+\xE2\x82\xAC+2", "Unexpected character: \xE2\x82\xAC"},
        {"=SUM(\xF0\x9F\x98\x80)", "Unexpected character: \xF0\x9F\x98\x80"},
        {"=1+\xC3", "Unexpected character: \\xC3"},
        {"=1+\xE2\x82", "Unexpected character: \\xE2"},
        {"=1+\x80", "Unexpected character: \\x80"},
        {"=1+\xFF\xFE", "Unexpected character: \\xFF"},
        {"=1+\xED\xA0\x80", "Unexpected character: \\xED"},  // a surrogate is no character
    };
    // Comparing the complete text also shows that the error node is the root: for "=1+$A1" nothing
    // of the "1+" already read remains.
    for (const auto& c : cases) EXPECT_EQ(parsed(c.formula), std::string("Error{") + c.message + "}") << c.formula;
}

TEST(FormulaParser, BadFirstTokenRaises) {
    // One parser serves all five calls, so a parse that raised must leave it fit for the next
    // formula.
    FormulaParser parser;
    EXPECT_EQ(messageOf([&] { parser.parse("=$A$1"); }), "Unexpected character: $");
    EXPECT_EQ(messageOf([&] { parser.parse("=#"); }), "Unexpected character: #");
    EXPECT_EQ(messageOf([&] { parser.parse("=\"open"); }), "Unterminated string");
    EXPECT_EQ(messageOf([&] { parser.parse("=\xF0\x9F\x98\x80"); }), "Unexpected character: \xF0\x9F\x98\x80");
    EXPECT_EQ(messageOf([&] { parser.parse("=\xF0\x9F"); }), "Unexpected character: \\xF0");
}

// Whatever bytes a formula holds, the parser's messages are UTF-8: every
// character and stray byte below, placed first, after an operator and inside
// a call, gives a message that is well-formed.
TEST(FormulaParser, ErrorMessagesAreUtf8ForAnyBytes) {
    const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82",
                                  "\xF0\x9F\x98", "\x80", "\xBF", "\xC0\xAF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xFE", "\xFF"};
    FormulaParser parser;
    for (const std::string& piece : pieces) {
        // The fourth form puts the piece in a string that is never closed, so its message is about
        // the string and not about the piece.
        for (const std::string& formula : {"=" + piece, "=1+" + piece, "=SUM(A1," + piece + ")", "=\"" + piece}) {
            std::string message;
            // A piece in first place raises, while a later one comes back as an error node; both
            // texts end up in message.
            try {
                ASTNode tree = parser.parse(formula);
                message = show(tree);
            } catch (const std::exception& e) {
                message = e.what();
            }
            EXPECT_TRUE(spreadsheet::core::types::isValidUtf8(message)) << formula;
            // Without this check a formula that parsed without complaint would pass merely because
            // its tree is valid UTF-8.
            const bool lexerError = message.find("Unexpected character: ") != std::string::npos ||
                                    message.find("Unterminated string") != std::string::npos;
            EXPECT_TRUE(lexerError) << formula << " -> " << message;
        }
    }
}

TEST(FormulaParser, CapsNestingDepth) {
    // For depth 3 and parentheses this builds "=(((1)))". An empty close suits the minus sign, and
    // leaves parentheses open in the last check.
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text = "=";
        for (int i = 0; i < depth; ++i) text += open;
        text += "1";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    EXPECT_EQ(parsed(nested(3, "(", ")")), "1");
    // 256 levels are still accepted and 257 are not, whether they come from parentheses, minus
    // signs or calls. The first eight characters are enough to tell a tree from an error.
    EXPECT_EQ(parsed(nested(256, "SUM(", ")")).substr(0, 8), "SUM[SUM[");
    const std::string tooDeep = std::string("Error{") + kNestingTooDeepMessage + "}";
    EXPECT_EQ(parsed(nested(257, "(", ")")), tooDeep);
    EXPECT_EQ(parsed(nested(257, "-", "")), tooDeep);
    EXPECT_EQ(parsed(nested(257, "SUM(", ")")), tooDeep);
    // Far beyond the cap: no stack exhaustion, just the error.
    EXPECT_EQ(parsed(nested(100000, "(", "")), tooDeep);
}

TEST(FormulaParser, LongOperatorChainsParseAndRelease) {
    std::string text = "=1";
    for (int i = 0; i < 100000; ++i) text += "+1";
    // The nesting limit must not count a flat chain, although its tree holds 100000 operator
    // nodes. Only the root is compared, since show would recurse down the tree, and destroying
    // root at the end of the test checks that so deep a tree can be released.
    ASTNode root = FormulaParser().parse(text);
    ASSERT_EQ(root.type, NodeType::BinaryOp);
    EXPECT_EQ(root.op, "+");
}

TEST(FormulaLexer, TokensAndPositions) {
    Lexer lexer("SUM(a1:B2, \"x\") <= 3.5");
    struct Expected {
        TokenType type;
        const char* text;
        uint64_t position;
    } expected[] = {
        {TokenType::Identifier, "SUM", 0}, {TokenType::LeftParen, "(", 3}, {TokenType::Range, "a1:B2", 4},
        {TokenType::Comma, ",", 9},        {TokenType::String, "x", 11},   {TokenType::RightParen, ")", 14},
        {TokenType::LessEqual, "<=", 16},  {TokenType::Number, "3.5", 19}, {TokenType::Eof, "", 22},
    };
    for (const auto& e : expected) {
        // The first token is ready once the lexer is built, so it is read before advancing. A
        // string's position is that of its opening quote (11), while its text leaves the quotes
        // out.
        FormulaToken token = lexer.currentToken();
        EXPECT_EQ(token.type, e.type) << e.text;
        EXPECT_EQ(token.text, e.text);
        EXPECT_EQ(token.position, e.position) << e.text;
        lexer.advance();
    }
    EXPECT_STREQ(tokenTypeName(TokenType::Eof), "EOF");
    EXPECT_STREQ(tokenTypeName(TokenType::GreaterEqual), "GreaterEqual");
    // A colon not followed by a full reference stays a separate token.
    Lexer partial("A1:B");
    EXPECT_EQ(partial.currentToken().text, "A1");
    EXPECT_EQ(partial.advance().type, TokenType::Colon);
    EXPECT_EQ(partial.advance().type, TokenType::Identifier);
    // Words joined by "_" are one name; a lone "_" is no part of a word.
    Lexer joined("predict_linear(A1)");
    EXPECT_EQ(joined.currentToken().type, TokenType::Identifier);
    EXPECT_EQ(joined.currentToken().text, "PREDICT_LINEAR");
    EXPECT_EQ(joined.advance().type, TokenType::LeftParen);
    Lexer lone("A_1");
    // Building the lexer succeeds because "A" is a token by itself; the error comes only when
    // advancing onto the "_".
    EXPECT_EQ(lone.currentToken().text, "A");
    EXPECT_THROW(lone.advance(), std::exception);
}
