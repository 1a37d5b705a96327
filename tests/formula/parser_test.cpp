#include <gtest/gtest.h>

#include <string>

#include "spreadsheet/formula/parser.h"
#include "support/messages.h"

using namespace spreadsheet::formula;
using tamborix::test::messageOf;

namespace {

// A compact text of a tree: (l op r), (-x), NAME[args], "text", Error{message}.
std::string show(const ASTNode& node) {
    switch (node.type) {
        case NodeType::String:
            return "\"" + node.value + "\"";
        case NodeType::Function: {
            std::string out = node.value + "[";
            for (size_t i = 0; i < node.children.size(); ++i) out += (i ? "," : "") + show(*node.children[i]);
            return out + "]";
        }
        case NodeType::BinaryOp:
            return "(" + show(*node.children[0]) + node.op + show(*node.children[1]) + ")";
        case NodeType::UnaryOp:
            return "(" + node.op + show(*node.children[0]) + ")";
        case NodeType::Error:
            return "Error{" + node.value + "}";
        default:
            return node.value;
    }
}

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
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.formula), std::string("Error{") + c.message + "}") << c.formula;
}

TEST(FormulaParser, BadFirstTokenRaises) {
    FormulaParser parser;
    EXPECT_EQ(messageOf([&] { parser.parse("=$A$1"); }), "Unexpected character: $");
    EXPECT_EQ(messageOf([&] { parser.parse("=#"); }), "Unexpected character: #");
    EXPECT_EQ(messageOf([&] { parser.parse("=\"open"); }), "Unterminated string");
}

TEST(FormulaParser, CapsNestingDepth) {
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text = "=";
        for (int i = 0; i < depth; ++i) text += open;
        text += "1";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    EXPECT_EQ(parsed(nested(3, "(", ")")), "1");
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
    EXPECT_EQ(lone.currentToken().text, "A");
    EXPECT_THROW(lone.advance(), std::exception);
}
