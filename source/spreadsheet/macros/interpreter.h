#pragma once
// The frame of a script interpreter: its token and syntax-tree types and a
// tokenizer that yields only the end token.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spreadsheet::macros {

enum class TokenType : int32_t {
    Number = 0,
    String = 1,
    Identifier = 2,
    Plus = 3,
    Minus = 4,
    Star = 5,
    Slash = 6,
    Equal = 7,
    NotEqual = 8,
    Less = 9,
    Greater = 10,
    LeftParen = 11,
    RightParen = 12,
    Comma = 13,
    Semicolon = 14,
    Keyword = 15,
    Newline = 16,
    End = 17,
};

struct Token {
    TokenType type = TokenType::End;
    std::string text;
    uint64_t line = 0;
    uint64_t column = 0;
};

class ASTNode {
public:
    virtual ~ASTNode() = default;
};

class NumberNode : public ASTNode {
public:
    explicit NumberNode(double value) : value(value) {}
    double value;
};

class StringNode : public ASTNode {
public:
    explicit StringNode(std::string value) : value(std::move(value)) {}
    std::string value;
};

class IdentifierNode : public ASTNode {
public:
    explicit IdentifierNode(std::string name) : name(std::move(name)) {}
    std::string name;
};

class BinaryOpNode : public ASTNode {
public:
    BinaryOpNode(std::unique_ptr<ASTNode> left, TokenType op, std::unique_ptr<ASTNode> right)
        : left(std::move(left)), op(op), right(std::move(right)) {}
    std::unique_ptr<ASTNode> left;
    TokenType op;
    std::unique_ptr<ASTNode> right;
};

class MacroInterpreter {
public:
    virtual ~MacroInterpreter() = default;
    // The source is not read yet: always the end token alone.
    virtual std::vector<Token> tokenize(const std::string& source);
};

}  // namespace spreadsheet::macros
