/*
 * Turns query text into a flat list of tokens in one forward pass over its bytes. The tokenize
 * loop skips blanks and '#' comments and hands everything else to readToken, which classifies by
 * the first byte and consumes the rest of the token. Both move through peek and advance, which
 * share the read position, and advance also keeps the line and column stamped on tokens. Words are
 * matched against keyword tables built once, on first use, from the token type names.
 */
#include "spreadsheet/dsl/lexer.h"

#include <array>

#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::dsl {

namespace {

// Indexed by the numeric value of TokenType, so the order here must follow the enum. The keywords
// come first, up to OR, because keywords() builds its table from that leading run.
constexpr std::array<const char*, 39> kTypeNames = {
    "JOIN", "LEFT", "RIGHT", "INNER", "SORT", "FILTER", "SELECT", "GROUP", "ON", "TO", "LIMIT", "WHERE", "BY",
    "ASC", "DESC", "IN", "NOT", "AND", "OR", "IDENTIFIER", "NUMBER", "STRING", "EQUALS", "NOT_EQUALS",
    "LESS_THAN", "GREATER_THAN", "LESS_EQUALS", "GREATER_EQUALS", "DOT", "SLASH", "COLON", "COMMA",
    "LEFT_BRACKET", "RIGHT_BRACKET", "LEFT_PAREN", "RIGHT_PAREN", "NEWLINE", "EOF", "UNKNOWN"};

// Character classes on bytes; bytes of multi-byte UTF-8 sequences count as
// letters, so names such as "Données" stay one identifier.
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isWordStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool isWordPart(unsigned char c) { return isWordStart(c) || isDigit(c); }

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through intact whatever
// the locale.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

const std::unordered_map<std::string, TokenType>& keywordByText() {
    static const std::unordered_map<std::string, TokenType> table = [] {
        std::unordered_map<std::string, TokenType> byText;
        for (const auto& [type, text] : keywords()) byText.emplace(text, type);
        return byText;
    }();
    return table;
}

}  // namespace

std::string tokenTypeName(TokenType type) {
    auto index = static_cast<size_t>(type);
    return index < kTypeNames.size() ? kTypeNames[index] : "UNKNOWN";
}

const std::unordered_map<TokenType, std::string>& keywords() {
    static const std::unordered_map<TokenType, std::string> table = [] {
        std::unordered_map<TokenType, std::string> map;
        // Relies on the keyword types being numbered from 0 through OR without gaps; a type placed
        // among them would become a reserved word.
        for (int32_t i = 0; i <= static_cast<int32_t>(TokenType::OR); ++i)
            map.emplace(static_cast<TokenType>(i), lowerAscii(kTypeNames[static_cast<size_t>(i)]));
        return map;
    }();
    return table;
}

std::string Token::toString() const {
    return core::types::formatText("Token(%s, '%s', %d:%d)", tokenTypeName(type).c_str(), value.c_str(),
                                   static_cast<int>(line), static_cast<int>(column));
}

LexerException::LexerException(const std::string& message, uint64_t line, uint64_t column)
    : core::errors::EngineException(message), line(line), column(column), message_(message) {}

std::string LexerException::toString() const {
    return core::types::formatText("LexerError at %d:%d: %s", static_cast<int>(line), static_cast<int>(column),
                                   message_.c_str());
}

DSLLexer::DSLLexer(std::string source) : source_(std::move(source)) {}

// Answers '\0' past the end, which is neither a digit nor '=', so lookahead needs no bounds check
// of its own.
char DSLLexer::peek(size_t ahead) const {
    return position_ + ahead < source_.size() ? source_[position_ + ahead] : '\0';
}

// Does no bounds check, so callers make sure a byte is left. Columns count bytes: a two-byte UTF-8
// character moves the column by 2.
char DSLLexer::advance() {
    char c = source_[position_++];
    if (c == '\n') {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    return c;
}

// The read position is not reset, so a second call on the same lexer returns just the Eof token.
std::vector<Token> DSLLexer::tokenize() {
    std::vector<Token> tokens;
    while (position_ < source_.size()) {
        char c = peek();
        if (c == ' ' || c == '\t' || c == '\r') {
            advance();
            continue;
        }
        // Stops before the line break, so a commented line still yields its NEWLINE token.
        if (c == '#') {
            while (position_ < source_.size() && peek() != '\n') advance();
            continue;
        }
        Token token = readToken();
        // Bytes that start no token, and a '!' without '=', come back as UNKNOWN and are left out
        // of the list.
        if (token.type != TokenType::UNKNOWN) tokens.push_back(std::move(token));
    }
    tokens.push_back(Token{TokenType::Eof, "", line_, column_});
    return tokens;
}

Token DSLLexer::readToken() {
    // The position is taken before the first advance, so a token reports where it starts.
    Token token{TokenType::UNKNOWN, "", line_, column_};
    // Unsigned, so that bytes from 0x80 up pass the letter test even where plain char is signed.
    auto c = static_cast<unsigned char>(advance());
    auto single = [&](TokenType type) {
        token.type = type;
        token.value = std::string(1, static_cast<char>(c));
        return token;
    };
    // Takes a following '=' into the token: "<=" gives one LESS_EQUALS, while "<5" gives LESS_THAN
    // and leaves the 5 unread.
    auto pairOr = [&](TokenType paired, TokenType alone) {
        token.value = std::string(1, static_cast<char>(c));
        if (peek() == '=') {
            token.value += advance();
            token.type = paired;
        } else {
            token.type = alone;
        }
        return token;
    };
    switch (c) {
        case '\n': return single(TokenType::NEWLINE);
        case '(': return single(TokenType::LEFT_PAREN);
        case ')': return single(TokenType::RIGHT_PAREN);
        case ',': return single(TokenType::COMMA);
        case '.': return single(TokenType::DOT);
        case '/': return single(TokenType::SLASH);
        case ':': return single(TokenType::COLON);
        case '=': return single(TokenType::EQUALS);
        case '[': return single(TokenType::LEFT_BRACKET);
        case ']': return single(TokenType::RIGHT_BRACKET);
        case '>': return pairOr(TokenType::GREATER_EQUALS, TokenType::GREATER_THAN);
        case '<': return pairOr(TokenType::LESS_EQUALS, TokenType::LESS_THAN);
        case '!': return pairOr(TokenType::NOT_EQUALS, TokenType::UNKNOWN);
        case '"': {
            token.type = TokenType::STRING;
            while (position_ < source_.size() && peek() != '"') {
                char next = advance();
                // The escaped byte is consumed here, so \" does not end the string. Apart from n,
                // r and t, an escaped byte stands for itself.
                if (next == '\\' && position_ < source_.size()) {
                    char escaped = advance();
                    next = escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped;
                }
                token.value += next;
            }
            if (position_ < source_.size()) advance();  // closing quote
            return token;
        }
        default: break;
    }
    if (isDigit(c)) {
        token.type = TokenType::NUMBER;
        token.value = std::string(1, static_cast<char>(c));
        while (isDigit(static_cast<unsigned char>(peek()))) token.value += advance();
        // The dot joins the number only when a digit follows: "3.14" is one NUMBER, "3." is NUMBER
        // then DOT, and "1.2.3" is "1.2", DOT, "3".
        if (peek() == '.' && isDigit(static_cast<unsigned char>(peek(1)))) {
            token.value += advance();
            while (isDigit(static_cast<unsigned char>(peek()))) token.value += advance();
        }
        return token;
    }
    if (isWordStart(c)) {
        token.value = std::string(1, static_cast<char>(c));
        while (position_ < source_.size() && isWordPart(static_cast<unsigned char>(peek()))) token.value += advance();
        // Only the lookup is lowercased: "Join" gets the type JOIN but keeps "Join" as its value.
        auto keyword = keywordByText().find(lowerAscii(token.value));
        token.type = keyword == keywordByText().end() ? TokenType::IDENTIFIER : keyword->second;
        return token;
    }
    token.value = std::string(1, static_cast<char>(c));
    return token;
}

}  // namespace spreadsheet::dsl
