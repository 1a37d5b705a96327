#pragma once
// Tokens of the query language and the tokenizer that produces them.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::dsl {

enum class TokenType : int32_t {
    JOIN = 0, LEFT, RIGHT, INNER, SORT, FILTER, SELECT, GROUP, ON, TO, LIMIT, WHERE, BY, ASC, DESC, IN, NOT,
    AND, OR,
    IDENTIFIER = 19, NUMBER, STRING,
    EQUALS = 22, NOT_EQUALS, LESS_THAN, GREATER_THAN, LESS_EQUALS, GREATER_EQUALS,
    DOT = 28, SLASH, COLON, COMMA, LEFT_BRACKET, RIGHT_BRACKET, LEFT_PAREN, RIGHT_PAREN,
    NEWLINE = 36,
    Eof = 37,  // text form "EOF"
    UNKNOWN = 38,
};

// The member name of a token type ("JOIN", ..., "EOF", "UNKNOWN").
std::string tokenTypeName(TokenType type);

// Keyword types (JOIN to OR) and their lower-case texts; built once.
const std::unordered_map<TokenType, std::string>& keywords();

struct Token {
    TokenType type = TokenType::Eof;
    std::string value;
    uint64_t line = 1;
    uint64_t column = 1;

    // "Token(%s, '%s', %d:%d)"
    std::string toString() const;
    bool operator==(const Token&) const = default;
};

class LexerException : public core::errors::EngineException {
public:
    LexerException(const std::string& message, uint64_t line, uint64_t column);
    uint64_t line;
    uint64_t column;
    // "LexerError at %d:%d: %s"
    std::string toString() const;
private:
    std::string message_;
};

class DSLLexer {
public:
    explicit DSLLexer(std::string source);
    // Every token of the source, ending with one EOF token. Never fails.
    std::vector<Token> tokenize();

private:
    Token readToken();
    char peek(size_t ahead = 0) const;
    char advance();

    std::string source_;
    size_t position_ = 0;
    uint64_t line_ = 1;
    uint64_t column_ = 1;
};

}  // namespace spreadsheet::dsl
