/*
 * Holds a parsed query in plain public fields, which the interpreter reads directly. The operation
 * node is the root and shares ownership of its children; a data source may hold one filter
 * condition of its own. Code that acts by node type goes through accept, which calls back the
 * matching visitor method, so a new node type also needs a method in ASTVisitor and in its
 * implementers. DSLValue is the payload of conditions, and the alternative it stores decides how
 * the interpreter compares it.
 */
#pragma once
// Syntax tree of a query: one operation with its sources, conditions, sort
// keys, limit and output, plus the visitors that walk and print it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace spreadsheet::dsl {

// A query value: nothing, text, number, integer, boolean or a flat list.
struct DSLValue {
    using List = std::vector<DSLValue>;
    // The empty alternative comes first so that a default-built value is null. List names the type
    // while it is still incomplete, which std::vector permits.
    std::variant<std::monostate, std::string, double, int32_t, bool, List> data;

    DSLValue() = default;
    DSLValue(std::string text) : data(std::move(text)) {}
    // Without this overload a string literal would become a bool, since pointer to bool is a
    // built-in conversion and ranks above building a std::string. The pointer must not be null.
    DSLValue(const char* text) : data(std::string(text)) {}
    DSLValue(double number) : data(number) {}
    DSLValue(int32_t number) : data(number) {}
    DSLValue(bool flag) : data(flag) {}
    DSLValue(List list) : data(std::move(list)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(data); }
    // The text form used in condition texts: texts quoted, lists bracketed, "null".
    std::string toString() const;
    // Equality looks at the stored alternative before the value, so integer 1 and double 1.0
    // differ here although DSLInterpreter::compare finds them equal.
    bool operator==(const DSLValue&) const = default;
};

// The decimal form of a number: shortest text that reads back the same.
std::string numberText(double value);

class ASTVisitor;

class ASTNode {
public:
    virtual ~ASTNode() = default;
    virtual std::string toString() const = 0;
    // The visitor gets a mutable node, so a walk may change the tree.
    virtual void accept(ASTVisitor& visitor) = 0;
};

class ConditionNode : public ASTNode {
public:
    ConditionNode() = default;
    ConditionNode(std::string op, DSLValue value) : operator_(std::move(op)), value(std::move(value)) {}
    std::string operator_;  // "=", "!=", "<", ">", "<=", ">=", "in", "not in"; empty when empty
    DSLValue value;
    std::string toString() const override;
    void accept(ASTVisitor& visitor) override;
};

class DataSourceNode : public ASTNode {
public:
    DataSourceNode(std::string alias, std::string sheetName, std::string column,
                   std::shared_ptr<ConditionNode> filter = nullptr)
        : alias(std::move(alias)), sheetName(std::move(sheetName)), column(std::move(column)),
          filter(std::move(filter)) {}
    std::string alias;
    std::string sheetName;
    // Column letters; the interpreter accepts this key column in either case.
    std::string column;
    // Null means no filter: the interpreter then keeps the rows whose key cell is set.
    std::shared_ptr<ConditionNode> filter;
    std::string toString() const override;
    void accept(ASTVisitor& visitor) override;
};

class JoinCondition : public ASTNode {
public:
    JoinCondition(std::string leftAlias, std::string leftColumn, std::string op, std::string rightAlias,
                  std::string rightColumn)
        : leftAlias(std::move(leftAlias)), leftColumn(std::move(leftColumn)), operator_(std::move(op)),
          rightAlias(std::move(rightAlias)), rightColumn(std::move(rightColumn)) {}
    std::string leftAlias;
    std::string leftColumn;
    // Joins run by the interpreter accept only "=" here and throw on another operator.
    std::string operator_;
    std::string rightAlias;
    std::string rightColumn;
    std::string toString() const override;
    void accept(ASTVisitor& visitor) override;
};

class SortSpec : public ASTNode {
public:
    SortSpec(std::string alias, std::optional<std::string> column, bool ascending = true)
        : alias(std::move(alias)), column(std::move(column)), ascending(ascending) {}
    std::string alias;
    // When absent, the key names no value and leaves the order of rows unchanged.
    std::optional<std::string> column;
    bool ascending = true;
    std::string toString() const override;
    void accept(ASTVisitor& visitor) override;
};

class OutputSpec : public ASTNode {
public:
    OutputSpec(std::string sheetName, std::string cellAddress)
        : sheetName(std::move(sheetName)), cellAddress(std::move(cellAddress)) {}
    std::string sheetName;
    std::string cellAddress;
    std::string toString() const override;
    void accept(ASTVisitor& visitor) override;
};

class OperationNode : public ASTNode {
public:
    OperationNode(std::string operation, std::optional<std::string> modifier)
        : operation(std::move(operation)), modifier(std::move(modifier)) {}
    std::string operation;
    // For a join this is "left", "right" or "inner"; absent means inner.
    std::optional<std::string> modifier;
    // Order matters to joins: inner and left joins run along the first source, a right join along
    // the last.
    std::vector<std::shared_ptr<DataSourceNode>> sources;
    std::vector<std::shared_ptr<JoinCondition>> onConditions;
    std::vector<std::shared_ptr<ConditionNode>> whereConditions;
    std::vector<std::shared_ptr<SortSpec>> sortSpecs;
    std::vector<std::string> groupBy;
    // Negative means no limit was given. The interpreter applies only limits of 1 or more, so 0
    // does not cut the result either.
    int32_t limit = -1;
    // Null when the result is to be computed but written nowhere.
    std::shared_ptr<OutputSpec> output;
    std::string toString() const override;
    void accept(ASTVisitor& visitor) override;
};

class ASTVisitor {
public:
    virtual ~ASTVisitor() = default;
    virtual void visitOperation(OperationNode& node) = 0;
    virtual void visitDataSource(DataSourceNode& node) = 0;
    virtual void visitCondition(ConditionNode& node) = 0;
    virtual void visitJoinCondition(JoinCondition& node) = 0;
    virtual void visitSortSpec(SortSpec& node) = 0;
    virtual void visitOutputSpec(OutputSpec& node) = 0;
};

// Walks every child of an operation; leaves do nothing.
class BaseASTVisitor : public ASTVisitor {
public:
    void visitOperation(OperationNode& node) override;
    void visitDataSource(DataSourceNode& node) override;
    void visitCondition(ConditionNode&) override {}
    void visitJoinCondition(JoinCondition&) override {}
    void visitSortSpec(SortSpec&) override {}
    void visitOutputSpec(OutputSpec&) override {}
};

// Writes an indented outline of the tree (two blanks per level).
class ASTPrinter : public BaseASTVisitor {
public:
    void visitOperation(OperationNode& node) override;
    void visitDataSource(DataSourceNode& node) override;
    void visitCondition(ConditionNode& node) override;
    void visitJoinCondition(JoinCondition& node) override;
    void visitSortSpec(SortSpec& node) override;
    void visitOutputSpec(OutputSpec& node) override;
    std::string getOutput() const { return buffer; }

private:
    void writeIndent();
    void writeLeaf(const ASTNode& node);
    std::string buffer;
    // Raised and lowered in pairs during a visit, so it is back at its starting value when the
    // visit ends.
    int32_t indentLevel = 0;
};

}  // namespace spreadsheet::dsl
