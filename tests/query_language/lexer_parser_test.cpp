// Tokens, tree text forms and the parser of the query language.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spreadsheet/dsl/ast.h"
#include "spreadsheet/dsl/lexer.h"
#include "spreadsheet/dsl/parser.h"

using namespace spreadsheet::dsl;

namespace {

// "TYPE value" per token, EOF included.
std::vector<std::string> lex(const std::string& text) {
    std::vector<std::string> out;
    // The blank is added even when a token has no value, which is why the end token reads "EOF "
    // in the expected lists. The lexer is a temporary, so the loop relies on tokenize() handing
    // over its tokens by value.
    for (const Token& token : DSLLexer(text).tokenize()) out.push_back(tokenTypeName(token.type) + " " + token.value);
    return out;
}

// Runs lexer and parser in one call and lets their exceptions through, so the error tests can put
// their try block around it.
std::shared_ptr<OperationNode> parse(const std::string& text) { return DSLParser(DSLLexer(text).tokenize()).parse(); }

}  // namespace

// The table fixes how characters are split and which input is dropped without an error. "12. "
// gives a number and a DOT because no digit follows the point, and an unclosed quote still yields
// its text. In "@ ! a!=b" the lone "@" and "!" vanish while "!=" becomes one token. A comment ends
// before the line break, so the NEWLINE token survives it.
TEST(QueryLexer, TokenLists) {
    struct Case {
        std::string input;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"", {"EOF "}},
        {"JOIN Join join", {"JOIN JOIN", "JOIN Join", "JOIN join", "EOF "}},
        {"12.5", {"NUMBER 12.5", "EOF "}},
        {"12. ", {"NUMBER 12", "DOT .", "EOF "}},
        {".5", {"DOT .", "NUMBER 5", "EOF "}},
        {"\"abc", {"STRING abc", "EOF "}},
        {"\"a\\\"b\\n\\q\"", {"STRING a\"b\nq", "EOF "}},
        {"a # comment [ ] \"\n", {"IDENTIFIER a", "NEWLINE \n", "EOF "}},
        {"@ ! a!=b", {"IDENTIFIER a", "NOT_EQUALS !=", "IDENTIFIER b", "EOF "}},
        {"<= >= < > = / : , ( ) [ ]",
         {"LESS_EQUALS <=", "GREATER_EQUALS >=", "LESS_THAN <", "GREATER_THAN >", "EQUALS =", "SLASH /", "COLON :",
          "COMMA ,", "LEFT_PAREN (", "RIGHT_PAREN )", "LEFT_BRACKET [", "RIGHT_BRACKET ]", "EOF "}},
        {"Données.B _x1 NOT in", {"IDENTIFIER Données", "DOT .", "IDENTIFIER B", "IDENTIFIER _x1", "NOT NOT", "IN in", "EOF "}},
        {"\xff\xfe", {"IDENTIFIER \xff\xfe", "EOF "}},
    };
    for (const Case& c : cases) EXPECT_EQ(lex(c.input), c.tokens) << c.input;
}

TEST(QueryLexer, PositionsAndTextForms) {
    // Lines and columns count from 1. The four tokens are "a", the line break, "bb" after two
    // blanks at 2:3, and the end token at column 3 + 2 = 5.
    auto tokens = DSLLexer("a\n  bb").tokenize();
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[2], (Token{TokenType::IDENTIFIER, "bb", 2, 3}));
    EXPECT_EQ(tokens[3], (Token{TokenType::Eof, "", 2, 5}));
    EXPECT_EQ(tokens[2].toString(), "Token(IDENTIFIER, 'bb', 2:3)");
    EXPECT_EQ(DSLLexer("").tokenize()[0].toString(), "Token(EOF, '', 1:1)");
    // The count is exact: adding or removing a keyword has to change this number too.
    EXPECT_EQ(keywords().size(), 19u);
    EXPECT_EQ(keywords().at(TokenType::NOT), "not");
    EXPECT_EQ(LexerException("bad", 3, 4).toString(), "LexerError at 3:4: bad");
}

TEST(QueryTree, TextFormsAndPrinterOutline) {
    DataSourceNode source("s", "Sheet1", "A", std::make_shared<ConditionNode>(">", DSLValue(5.0)));
    EXPECT_EQ(source.toString(), "s: Sheet1.A > 5");
    EXPECT_EQ(ConditionNode("in", DSLValue(DSLValue::List{DSLValue("x"), DSLValue(2.5), DSLValue(true)})).toString(),
              "in [\"x\", 2.5, true]");
    // A default condition has an empty operator and an empty value, so its text is nothing, the
    // separating blank, then "null".
    EXPECT_EQ(ConditionNode().toString(), " null");
    EXPECT_EQ(SortSpec("a", std::nullopt, false).toString(), "a desc");

    // The input is indented by one blank and the expected text by two, and "a.A" comes back as
    // "a.A asc". The text form is therefore built from the tree and not copied from the query.
    auto node = parse("join/left [\n a: S1.A\n b: S2.B = \"x\"\n on: a.A = b.B\n where: > 1\n sort: a.A, b.B desc\n"
                      " by: a.A, b\n limit: 5\n to: Out.C3\n]");
    EXPECT_EQ(node->toString(),
              "join/left [\n  a: S1.A\n  b: S2.B = \"x\"\n  on: a.A = b.B\n  where: > 1\n"
              "  sort: a.A asc, b.B desc\n  by: a.A, b\n  limit: 5\n  to: Out.C3\n]");
    ASTPrinter printer;
    // The printer collects its outline while it visits the node, so its output is read after
    // accept(). The expected outline has no line for "by", unlike toString().
    node->accept(printer);
    EXPECT_EQ(printer.getOutput(),
              "Operation: join/left\n  Sources:\n    - a: S1.A\n    - b: S2.B = \"x\"\n  ON Conditions:\n"
              "    - a.A = b.B\n  WHERE Conditions:\n    - > 1\n  Sort Specs:\n    - a.A asc\n    - b.B desc\n"
              "  Limit: 5\n  Output:\n    - Out.C3\n");
}

TEST(QueryParser, ValuesKeepTheirOwnTokens) {
    // Quoted strings stay whole, even with blanks, "#", ":", "[" or keywords inside.
    struct Case {
        std::string value;
        DSLValue expected;
    };
    const std::vector<Case> cases = {
        {"\"New York\"", DSLValue("New York")},
        {"\"a # b\"", DSLValue("a # b")},
        {"\"to: x [y\"", DSLValue("to: x [y")},
        {"\"join\"", DSLValue("join")},
        {"TRUE", DSLValue(true)},
        {"Paris", DSLValue("Paris")},
        {"12.5", DSLValue(12.5)},
    };
    for (const Case& c : cases) {
        auto node = parse("sort [\n s: Data.C\n where: = " + c.value + "\n]");
        // ASSERT leaves the whole test when the count is wrong, which keeps the index in the next
        // line within the list.
        ASSERT_EQ(node->whereConditions.size(), 1u) << c.value;
        EXPECT_EQ(node->whereConditions[0]->value, c.expected) << c.value;
    }
    // The list runs over a line break, which does not end the condition inside brackets. "not" and
    // "in" are two tokens but are stored as the single operator "not in"; 3 becomes a number and
    // the bare x and y become texts.
    auto node = parse("sort [ s: Data.C not in [\"a b\", 3, x,\n y]\n]");
    EXPECT_EQ(node->sources[0]->filter->operator_, "not in");
    EXPECT_EQ(node->sources[0]->filter->value,
              DSLValue(DSLValue::List{DSLValue("a b"), DSLValue(3.0), DSLValue("x"), DSLValue("y")}));
}

TEST(QueryParser, TreesOfQueries) {
    // Loose spellings the parser accepts: blank lines around the query, capitals in the operation
    // and modifier (stored in lower case), and two ON conditions without a comma. In "by: a b" the
    // missing comma ends the list after "a", and the word after the output cell is ignored.
    auto node = parse("\n\nJOIN/Left [\n d: Data.C\n c: Cities.A\n on: d.C = c.A d.B = c.B\n limit: 0\n sort: d\n"
                      " by: a b\n to: Out.A1 extra\n]\n");
    EXPECT_EQ(node->operation, "join");
    EXPECT_EQ(node->modifier, "left");
    ASSERT_EQ(node->sources.size(), 2u);
    EXPECT_EQ(node->sources[1]->alias, "c");
    EXPECT_EQ(node->onConditions.size(), 2u);
    EXPECT_EQ(node->limit, 0);
    EXPECT_EQ(node->sortSpecs[0]->toString(), "d asc");
    EXPECT_EQ(node->groupBy, std::vector<std::string>{"a"});
    EXPECT_EQ(node->output->toString(), "Out.A1");
    // A query without a limit holds -1, which keeps "limit: 0" a limit of its own. When the
    // parameter is repeated, the last one counts.
    EXPECT_EQ(parse("sort [ s: D.A ]")->limit, -1);
    EXPECT_EQ(parse("sort [ limit: 1\n limit: 2 ]")->limit, 2);
}

TEST(QueryParser, ErrorsWithPositions) {
    struct Case {
        std::string query;
        std::string message;
        uint64_t line;
        uint64_t column;
    };
    const std::vector<Case> cases = {
        {"\n \n", "Empty input", 3, 1},
        {"sort [\n s: D.A\n", "Expected ']' at end of operation. Got EOF instead", 3, 1},
        {"join/5 [ ]", "Expected modifier after '/'", 1, 6},
        {"= [ ]", "Expected operation type, got EQUALS", 1, 1},
        {"sort ( ]", "Expected '[' after operation. Got LEFT_PAREN instead", 1, 6},
        {"sort [\n left: D.A\n]", "Expected parameter or source definition, got left", 2, 2},
        {"sort [ ] x", "Unexpected token after operation: x", 1, 10},
        {"sort [ s: D.A > ]", "Expected value after operator", 0, 0},
        {"sort [ s: D ]", "Invalid source definition: D", 0, 0},
        {"sort [ s: 1.A ]", "Expected sheet name", 0, 0},
        {"sort [ s: D.A not = 1 ]", "Expected 'in' after 'not'", 0, 0},
        {"sort [ s: D.A = [1] ]", "Expected value, got LEFT_BRACKET", 0, 0},
        {"sort [ s: D.A B ]", "Expected comparison operator, got IDENTIFIER", 0, 0},
        {"join [ on: a.A = b ]", "Expected '.' after alias", 0, 0},
        {"join [ on: a.A b.B ]", "Expected '=' in ON condition", 0, 0},
        {"sort [ sort: 1 ]", "Expected alias in sort spec", 0, 0},
        {"sort [ to: Out ]", "Invalid output specification", 0, 0},
        {"sort [ to: Out.1 ]", "Expected cell address after '.'", 0, 0},
        {"sort [ limit: x ]", "Invalid limit: x", 1, 8},
        {"sort [ limit: 99999999999 ]", "Invalid limit: 99999999999", 1, 8},
    };
    for (const Case& c : cases) {
        try {
            parse(c.query);
            // Without this line a query that parses by mistake would pass unnoticed. An exception
            // of another type is not caught below and fails the test.
            ADD_FAILURE() << "no error for " << c.query;
        } catch (const ParserException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.query;
            // Errors found inside a condition, source, sort or output text carry the position 0:0.
            // A bad limit points at its keyword instead: in "sort [ limit: x ]" the word starts in
            // column 8.
            EXPECT_EQ(e.line, c.line) << c.query;
            EXPECT_EQ(e.column, c.column) << c.query;
        }
    }
    EXPECT_EQ(ParserException("m", 1, 2).toString(), "ParserError at 1:2: m");
}

TEST(QueryParser, DeepOrHugeInputDoesNotExhaustTheStack) {
    // One call per bracket would need 200000 nested calls and could end the process, not just fail
    // the test. The brackets are balanced, so this query has to parse.
    std::string nested = "sort [ s: D.A in " + std::string(200000, '[') + "1" + std::string(200000, ']') + " ]";
    EXPECT_NO_THROW(parse(nested));
    // An opening parenthesis cannot start an operation, so this long input has to end in an
    // ordinary parser error.
    EXPECT_THROW(parse(std::string(100000, '(')), ParserException);
}
