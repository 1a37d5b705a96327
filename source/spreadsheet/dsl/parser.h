#pragma once
// Turns the tokens of one query into its operation node.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/dsl/ast.h"
#include "spreadsheet/dsl/lexer.h"

namespace spreadsheet::dsl {

class ParserException : public core::errors::EngineException {
public:
    ParserException(const std::string& message, uint64_t line, uint64_t column);
    uint64_t line;
    uint64_t column;
    // "ParserError at %d:%d: %s"
    std::string toString() const;
private:
    std::string message_;
};

class DSLParser {
public:
    explicit DSLParser(std::vector<Token> tokens);
    std::shared_ptr<OperationNode> parse();

private:
    // A parameter's value: its own tokens (ending with EOF) and its text.
    struct ValueTokens {
        std::vector<Token> tokens;
        std::string text;
    };

    void advance();
    void skipNewlines();
    void expect(TokenType type, const std::string& message);
    const Token& nextNonNewline() const;
    bool startsParameter() const;
    std::shared_ptr<OperationNode> parseOperation();
    void parseParameter(OperationNode& node);
    ValueTokens collectValue();

    std::vector<Token> tokens_;
    size_t index_ = 0;
    Token current_;
};

}  // namespace spreadsheet::dsl
