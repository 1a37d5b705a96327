/*
 * Builds one operation node from a token list by recursive descent. DSLParser walks the whole
 * query: the operation word, an optional modifier after a slash, then a bracketed run of
 * parameters. For each parameter it cuts out the value's tokens, closes them with an EOF token of
 * their own and hands them to a free helper function chosen by the lower-cased parameter name. The
 * helpers walk that smaller list without touching the parser's position, so they can neither run
 * into the next parameter nor consume the closing bracket. Syntax errors leave as ParserException,
 * and no partial node is returned.
 */
#include "spreadsheet/dsl/parser.h"

#include <charconv>
#include <limits>

#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::dsl {

namespace {

using core::types::formatText;

// Folds ASCII capitals only, so the result does not depend on the locale and the bytes of
// multi-byte characters pass through unchanged.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    // Text made up solely of blanks has no first position. Otherwise both positions are inclusive,
    // hence the + 1 below: with one blank on each side of ab they are 1 and 2, and two characters
    // are kept.
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Some keywords double as parameter names, so the token type alone does not settle what a word is;
// startsParameter also asks for a colon. Other keyword types, such as LEFT or GROUP, cannot name a
// parameter or a source alias.
bool isParameterNameType(TokenType type) {
    switch (type) {
        case TokenType::SORT: case TokenType::ON: case TokenType::TO: case TokenType::LIMIT:
        case TokenType::WHERE: case TokenType::BY: case TokenType::IDENTIFIER: return true;
        default: return false;
    }
}

// A string token as it would be written in a query, for messages.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // A line break becomes a backslash and the letter n, which keeps the message on one line;
        // continue stops the raw character from being added as well.
        if (c == '\n') { out += "\\n"; continue; }
        out += c;
    }
    return out + "\"";
}

// Errors raised inside a parameter value carry position 0:0, while DSLParser's own errors carry
// the position of a token.
ParserException subError(const std::string& message) { return ParserException(message, 0, 0); }

// Walks the tokens of one parameter value; the last token is always EOF.
class ValueReader {
public:
    // Keeps a reference to the list, not a copy, so the list must outlive the reader. It must not
    // be empty either, because current() falls back to the last element.
    explicit ValueReader(const std::vector<Token>& tokens, size_t start = 0) : tokens_(tokens), index_(start) {}
    const Token& current() const { return tokens_[index_ < tokens_.size() ? index_ : tokens_.size() - 1]; }
    bool atEnd() const { return current().type == TokenType::Eof; }
    // Stops on the last token, so further calls at EOF change nothing and current() keeps
    // returning EOF.
    void advance() { if (index_ + 1 < tokens_.size()) ++index_; }
    void skipNewlines() { while (current().type == TokenType::NEWLINE) advance(); }
    // Consumes a token of the type, or raises the message.
    const Token& take(TokenType type, const char* message) {
        if (current().type != type) throw subError(message);
        // The reference points into the list itself, so it stays valid after the reader has moved
        // on.
        const Token& token = current();
        advance();
        return token;
    }
private:
    const std::vector<Token>& tokens_;
    size_t index_;
};

// from_chars ignores the locale, so the decimal separator is a point. It leaves value untouched
// when it fails, which makes 0 the result for text it cannot convert.
double toNumber(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Reads an operator and its operand from index start: 0 for a where parameter, 3 for a filter that
// follows sheet and column. With nothing to read it returns a default-built node rather than null.
std::shared_ptr<ConditionNode> parseCondition(const std::vector<Token>& tokens, size_t start) {
    ValueReader reader(tokens, start);
    reader.skipNewlines();
    if (reader.atEnd()) return std::make_shared<ConditionNode>();
    std::string op;
    switch (reader.current().type) {
        case TokenType::IN: op = "in"; break;
        case TokenType::NOT:
            // The two words become one operator. The reader stops on IN here, and the shared
            // advance after the switch consumes it, as it does for the one-token operators.
            reader.advance();
            if (reader.current().type != TokenType::IN) throw subError("Expected 'in' after 'not'");
            op = "not in";
            break;
        case TokenType::EQUALS: op = "="; break;
        case TokenType::NOT_EQUALS: op = "!="; break;
        case TokenType::LESS_THAN: op = "<"; break;
        case TokenType::GREATER_THAN: op = ">"; break;
        case TokenType::LESS_EQUALS: op = "<="; break;
        case TokenType::GREATER_EQUALS: op = ">="; break;
        default:
            throw subError("Expected comparison operator, got " + tokenTypeName(reader.current().type));
    }
    reader.advance();
    if (reader.atEnd()) throw subError("Expected value after operator");
    const Token& token = reader.current();
    DSLValue value;
    switch (token.type) {
        case TokenType::IDENTIFIER: {
            std::string word = lower(token.value);
            // Unquoted true and false become booleans in any letter case. A quoted one arrives as
            // a STRING and stays text.
            if (word == "true" || word == "false") value = DSLValue(word == "true");
            else value = DSLValue(token.value);
            break;
        }
        case TokenType::NUMBER: value = DSLValue(toNumber(token.value)); break;
        case TokenType::STRING: value = DSLValue(token.value); break;
        case TokenType::LEFT_BRACKET: {
            // A list is accepted only after in and not in. The reverse is not required: in may be
            // followed by a single value, which is then stored as a scalar.
            if (op != "in" && op != "not in") throw subError("Expected value, got LEFT_BRACKET");
            DSLValue::List list;
            reader.advance();
            // Words stay text here, true and false included, and tokens of other types are passed
            // over. Each round advances at least once, so the loop ends at the closing bracket or
            // at EOF. For [1, x] the list holds the number 1 and the text x.
            while (!reader.atEnd() && reader.current().type != TokenType::RIGHT_BRACKET) {
                const Token& element = reader.current();
                if (element.type == TokenType::IDENTIFIER || element.type == TokenType::STRING)
                    list.emplace_back(element.value);
                else if (element.type == TokenType::NUMBER)
                    list.emplace_back(toNumber(element.value));
                reader.advance();
                if (reader.current().type == TokenType::COMMA) reader.advance();
            }
            value = DSLValue(std::move(list));
            break;
        }
        default: throw subError("Expected value, got " + tokenTypeName(token.type));
    }
    return std::make_shared<ConditionNode>(op, std::move(value));
}

std::shared_ptr<DataSourceNode> parseSource(const std::string& alias, const std::vector<Token>& tokens,
                                            const std::string& text) {
    // The closing EOF counts, so a bare sheet.column has four tokens: word, dot, word, EOF. Fewer
    // than three leave at most one real token, and the message then quotes the whole value.
    if (tokens.size() < 3) throw subError("Invalid source definition: " + text);
    ValueReader reader(tokens);
    std::string sheet = reader.take(TokenType::IDENTIFIER, "Expected sheet name").value;
    reader.take(TokenType::DOT, "Expected '.' after sheet name");
    std::string column = reader.take(TokenType::IDENTIFIER, "Expected column letter").value;
    std::shared_ptr<ConditionNode> filter;
    // Anything but EOF at index 3 starts a filter. Without one the node gets a null filter, not
    // the default-built condition that parseCondition returns when it finds no tokens.
    if (tokens.size() > 4 || (tokens.size() == 4 && tokens[3].type != TokenType::Eof))
        filter = parseCondition(tokens, 3);
    return std::make_shared<DataSourceNode>(alias, sheet, column, filter);
}

// Conditions simply follow one another: a.A = b.A a.B = b.B gives two. A comma or a joining word
// between them fails the alias check. An empty value gives an empty list.
std::vector<std::shared_ptr<JoinCondition>> parseOnConditions(const std::vector<Token>& tokens) {
    std::vector<std::shared_ptr<JoinCondition>> conditions;
    ValueReader reader(tokens);
    while (true) {
        reader.skipNewlines();
        if (reader.atEnd()) break;
        std::string leftAlias = reader.take(TokenType::IDENTIFIER, "Expected alias in ON condition").value;
        reader.take(TokenType::DOT, "Expected '.' after alias");
        std::string leftColumn = reader.take(TokenType::IDENTIFIER, "Expected column after '.'").value;
        reader.take(TokenType::EQUALS, "Expected '=' in ON condition");
        std::string rightAlias = reader.take(TokenType::IDENTIFIER, "Expected alias after '='").value;
        reader.take(TokenType::DOT, "Expected '.' after alias");
        std::string rightColumn = reader.take(TokenType::IDENTIFIER, "Expected column after '.'").value;
        conditions.push_back(std::make_shared<JoinCondition>(leftAlias, leftColumn, "=", rightAlias, rightColumn));
    }
    return conditions;
}

// Each entry is an alias, an optional column after a dot, an optional direction and an optional
// comma. For a.B desc, c the result is a with column B descending, then c without a column,
// ascending.
std::vector<std::shared_ptr<SortSpec>> parseSortList(const std::vector<Token>& tokens) {
    std::vector<std::shared_ptr<SortSpec>> specs;
    ValueReader reader(tokens);
    while (!reader.atEnd()) {
        std::string alias = reader.take(TokenType::IDENTIFIER, "Expected alias in sort spec").value;
        std::optional<std::string> column;
        if (reader.current().type == TokenType::DOT) {
            reader.advance();
            column = reader.take(TokenType::IDENTIFIER, "Expected column after '.'").value;
        }
        bool ascending = true;
        if (reader.current().type == TokenType::ASC) {
            reader.advance();
        } else if (reader.current().type == TokenType::DESC) {
            ascending = false;
            reader.advance();
        }
        if (reader.current().type == TokenType::COMMA) reader.advance();
        specs.push_back(std::make_shared<SortSpec>(alias, column, ascending));
    }
    return specs;
}

std::shared_ptr<OutputSpec> parseOutput(const std::vector<Token>& tokens) {
    // EOF is part of the count, so this rejects values with fewer than two real tokens; the take
    // calls report what is wrong in longer ones.
    if (tokens.size() < 3) throw subError("Invalid output specification");
    ValueReader reader(tokens);
    std::string sheet = reader.take(TokenType::IDENTIFIER, "Expected sheet name in output").value;
    reader.take(TokenType::DOT, "Expected '.' after sheet name");
    std::string cell = reader.take(TokenType::IDENTIFIER, "Expected cell address after '.'").value;
    return std::make_shared<OutputSpec>(sheet, cell);
}

// Gathers plain names and alias.column pairs, skipping other tokens such as brackets around the
// list. For a.B, C the first item is joined from indexes 0 to 2, the comma at 3 is stepped over
// and C at 4 becomes the second item.
std::vector<std::string> parseColumnList(const std::vector<Token>& tokens) {
    std::vector<std::string> items;
    size_t i = 0;
    // The step after an item can carry i past the EOF token, so the size has to be tested before
    // the type.
    while (i < tokens.size() && tokens[i].type != TokenType::Eof) {
        if (tokens[i].type != TokenType::IDENTIFIER) {
            ++i;
            continue;
        }
        std::string item = tokens[i].value;
        ++i;
        if (i + 1 < tokens.size() && tokens[i].type == TokenType::DOT && tokens[i + 1].type == TokenType::IDENTIFIER) {
            item += "." + tokens[i + 1].value;
            i += 2;
        }
        items.push_back(std::move(item));
        ++i;  // the separator after an item
    }
    return items;
}

}  // namespace

ParserException::ParserException(const std::string& message, uint64_t line, uint64_t column)
    : core::errors::EngineException(message), line(line), column(column), message_(message) {}

std::string ParserException::toString() const {
    return formatText("ParserError at %d:%d: %s", static_cast<int>(line), static_cast<int>(column), message_.c_str());
}

DSLParser::DSLParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    // Guarantees at least one token, which the fallbacks to the last token depend on. An empty
    // list then fails in parse() as empty input at 0:0.
    if (tokens_.empty()) tokens_.push_back(Token{TokenType::Eof, "", 0, 0});
    current_ = tokens_[0];
}

void DSLParser::advance() {
    // current_ is a copy of the token at index_, so the two must move together. At the last token
    // the index stays put.
    if (index_ + 1 < tokens_.size()) ++index_;
    current_ = tokens_[index_];
}

void DSLParser::skipNewlines() {
    while (current_.type == TokenType::NEWLINE) advance();
}

// Skips line breaks after the expected token but not before it, so callers skip them first
// wherever a break may come in between.
void DSLParser::expect(TokenType type, const std::string& message) {
    if (current_.type != type)
        throw ParserException(message + ". Got " + tokenTypeName(current_.type) + " instead", current_.line,
                              current_.column);
    advance();
    skipNewlines();
}

const Token& DSLParser::nextNonNewline() const {
    size_t i = index_ + 1;
    while (i < tokens_.size() && tokens_[i].type == TokenType::NEWLINE) ++i;
    return tokens_[i < tokens_.size() ? i : tokens_.size() - 1];
}

// A name and its colon may be separated by line breaks, which matches what parseParameter accepts.
bool DSLParser::startsParameter() const {
    return isParameterNameType(current_.type) && nextNonNewline().type == TokenType::COLON;
}

std::shared_ptr<OperationNode> DSLParser::parse() {
    skipNewlines();
    if (current_.type == TokenType::Eof) throw ParserException("Empty input", current_.line, current_.column);
    auto node = parseOperation();
    // The closing bracket was consumed together with the line breaks after it, so trailing blank
    // lines pass and any other token is an error.
    if (current_.type != TokenType::Eof)
        throw ParserException("Unexpected token after operation: " + current_.value, current_.line, current_.column);
    return node;
}

std::shared_ptr<OperationNode> DSLParser::parseOperation() {
    std::string name;
    switch (current_.type) {
        case TokenType::JOIN: case TokenType::SORT: case TokenType::FILTER: case TokenType::SELECT:
        case TokenType::GROUP: case TokenType::IDENTIFIER: name = lower(current_.value); break;
        default:
            throw ParserException("Expected operation type, got " + tokenTypeName(current_.type), current_.line,
                                  current_.column);
    }
    advance();
    std::optional<std::string> modifier;
    if (current_.type == TokenType::SLASH) {
        advance();
        if (current_.type != TokenType::LEFT && current_.type != TokenType::RIGHT &&
            current_.type != TokenType::INNER && current_.type != TokenType::IDENTIFIER)
            throw ParserException("Expected modifier after '/'", current_.line, current_.column);
        modifier = lower(current_.value);
        advance();
    }
    // The opening bracket may stand on a later line than the operation word.
    skipNewlines();
    expect(TokenType::LEFT_BRACKET, "Expected '[' after operation");
    auto node = std::make_shared<OperationNode>(name, modifier);
    while (true) {
        if (startsParameter()) {
            parseParameter(*node);
            skipNewlines();
        } else if (current_.type == TokenType::RIGHT_BRACKET || current_.type == TokenType::Eof) {
            // EOF comes here as well, so that a missing bracket is reported by expect.
            expect(TokenType::RIGHT_BRACKET, "Expected ']' at end of operation");
            return node;
        } else {
            throw ParserException("Expected parameter or source definition, got " + current_.value, current_.line,
                                  current_.column);
        }
    }
}

// Outside brackets and parentheses, a line break, a closing bracket or the start of the next
// parameter ends the value and is left for the caller. Inside them these are ordinary tokens, so a
// list may span lines.
DSLParser::ValueTokens DSLParser::collectValue() {
    ValueTokens value;
    int64_t brackets = 0;
    int64_t parens = 0;
    while (current_.type != TokenType::Eof) {
        if (brackets == 0 && parens == 0) {
            if (current_.type == TokenType::NEWLINE || current_.type == TokenType::RIGHT_BRACKET) break;
            if (startsParameter()) break;
        }
        if (current_.type == TokenType::LEFT_BRACKET) ++brackets;
        else if (current_.type == TokenType::RIGHT_BRACKET && brackets > 0) --brackets;
        else if (current_.type == TokenType::LEFT_PAREN) ++parens;
        else if (current_.type == TokenType::RIGHT_PAREN) --parens;
        // The text is rebuilt with single spaces between tokens rather than copied from the query,
        // so sheet.column reads as sheet . column.
        if (!value.text.empty()) value.text += ' ';
        value.text += current_.type == TokenType::STRING ? quoted(current_.value) : current_.value;
        value.tokens.push_back(current_);
        advance();
    }
    // Line ends at either side of the value are not part of it.
    while (!value.tokens.empty() && value.tokens.back().type == TokenType::NEWLINE) value.tokens.pop_back();
    size_t first = 0;
    while (first < value.tokens.size() && value.tokens[first].type == TokenType::NEWLINE) ++first;
    value.tokens.erase(value.tokens.begin(), value.tokens.begin() + static_cast<std::ptrdiff_t>(first));
    // The helpers stop at this token, and it keeps the list non-empty even when the value is
    // empty.
    value.tokens.push_back(Token{TokenType::Eof, "", current_.line, current_.column});
    value.text = trim(value.text);
    return value;
}

void DSLParser::parseParameter(OperationNode& node) {
    if (!isParameterNameType(current_.type))
        throw ParserException("Expected parameter name, got " + tokenTypeName(current_.type), current_.line,
                              current_.column);
    // Taken before moving on: the name keeps its letter case because it may become a source alias,
    // and the position is used by the limit error.
    std::string name = current_.value;
    uint64_t line = current_.line;
    uint64_t column = current_.column;
    advance();
    skipNewlines();
    expect(TokenType::COLON, "Expected ':' after parameter name");
    ValueTokens value = collectValue();
    std::string key = lower(name);
    // A repeated by, on, to, sort or limit replaces the earlier one, while where conditions and
    // sources accumulate in query order.
    if (key == "by") {
        node.groupBy = parseColumnList(value.tokens);
    } else if (key == "on") {
        node.onConditions = parseOnConditions(value.tokens);
    } else if (key == "to") {
        node.output = parseOutput(value.tokens);
    } else if (key == "sort") {
        node.sortSpecs = parseSortList(value.tokens);
    } else if (key == "limit") {
        int32_t limit = 0;
        const std::string& text = value.text;
        // The whole text must be one integer that fits 32 bits. For 10 20 the conversion stops at
        // the space, end falls short of the text's end and the value is rejected.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            throw ParserException("Invalid limit: " + text, line, column);
        node.limit = limit;
    } else if (key == "where") {
        node.whereConditions.push_back(parseCondition(value.tokens, 0));
    } else {
        node.sources.push_back(parseSource(name, value.tokens, value.text));
    }
}

}  // namespace spreadsheet::dsl
