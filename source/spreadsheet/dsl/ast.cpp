/*
 * Turns syntax tree nodes into text in two forms and sends visitors through them. Each toString
 * builds its string bottom up, an operation asking its children for theirs, while accept hands the
 * node to the visitor method for its type. BaseASTVisitor supplies the descent from an operation
 * to its children and from a source to its filter. ASTPrinter replaces that descent with its own
 * so that it can write section titles and shift the indent. Its text gathers in one buffer across
 * visits, so a second tree printed with the same object follows the first.
 */
#include "spreadsheet/dsl/ast.h"

#include <charconv>

namespace spreadsheet::dsl {

namespace {

// The separator goes only between entries, so one node gives its bare text and an empty list gives
// an empty string. Entries are dereferenced unchecked and must not be null.
template <typename Node>
std::string joinTexts(const std::vector<std::shared_ptr<Node>>& nodes, const char* separator) {
    std::string text;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) text += separator;
        text += nodes[i]->toString();
    }
    return text;
}

}  // namespace

// The shortest round-trip form of a double fits well within the 64 bytes. Whole numbers get no
// decimal point: 2.0 prints as 2, just like the integer 2.
std::string numberText(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::string DSLValue::toString() const {
    struct Printer {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(const std::string& text) const { return "\"" + text + "\""; }
        std::string operator()(double number) const { return numberText(number); }
        std::string operator()(int32_t number) const { return std::to_string(number); }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
        // Elements go through toString again, so texts inside a list are quoted too: [1, "a"].
        std::string operator()(const List& list) const {
            std::string text = "[";
            for (size_t i = 0; i < list.size(); ++i) {
                if (i > 0) text += ", ";
                text += list[i].toString();
            }
            return text + "]";
        }
    };
    return std::visit(Printer{}, data);
}

std::string ConditionNode::toString() const { return operator_ + " " + value.toString(); }

std::string DataSourceNode::toString() const {
    std::string text = alias + ": " + sheetName + "." + column;
    if (filter) text += " " + filter->toString();
    return text;
}

std::string JoinCondition::toString() const {
    return leftAlias + "." + leftColumn + " " + operator_ + " " + rightAlias + "." + rightColumn;
}

std::string SortSpec::toString() const {
    std::string text = alias;
    if (column) text += "." + *column;
    return text + (ascending ? " asc" : " desc");
}

std::string OutputSpec::toString() const { return sheetName + "." + cellAddress; }

std::string OperationNode::toString() const {
    std::string text = operation;
    if (modifier) text += "/" + *modifier;
    text += " [\n";
    for (const auto& source : sources) text += "  " + source->toString() + "\n";
    if (!onConditions.empty()) text += "  on: " + joinTexts(onConditions, " ") + "\n";
    if (!whereConditions.empty()) text += "  where: " + joinTexts(whereConditions, " and ") + "\n";
    if (!sortSpecs.empty()) text += "  sort: " + joinTexts(sortSpecs, ", ") + "\n";
    if (!groupBy.empty()) {
        text += "  by: ";
        for (size_t i = 0; i < groupBy.size(); ++i) text += (i > 0 ? ", " : "") + groupBy[i];
        text += "\n";
    }
    // The default of -1 prints nothing, while a limit of 0 does get a line.
    if (limit >= 0) text += "  limit: " + std::to_string(limit) + "\n";
    if (output) text += "  to: " + output->toString() + "\n";
    return text + "]";
}

// Inside each override *this has the concrete node type, which is what selects the right visitor
// method from a call made through a base pointer.
void OperationNode::accept(ASTVisitor& visitor) { visitor.visitOperation(*this); }
void DataSourceNode::accept(ASTVisitor& visitor) { visitor.visitDataSource(*this); }
void ConditionNode::accept(ASTVisitor& visitor) { visitor.visitCondition(*this); }
void JoinCondition::accept(ASTVisitor& visitor) { visitor.visitJoinCondition(*this); }
void SortSpec::accept(ASTVisitor& visitor) { visitor.visitSortSpec(*this); }
void OutputSpec::accept(ASTVisitor& visitor) { visitor.visitOutputSpec(*this); }

// Children are visited in a fixed order: sources, join conditions, where conditions, sort keys,
// output. The limit and the group-by names are plain fields, so a visitor that needs them must
// read them from the operation.
void BaseASTVisitor::visitOperation(OperationNode& node) {
    for (auto& source : node.sources) source->accept(*this);
    for (auto& condition : node.onConditions) condition->accept(*this);
    for (auto& condition : node.whereConditions) condition->accept(*this);
    for (auto& spec : node.sortSpecs) spec->accept(*this);
    if (node.output) node.output->accept(*this);
}

void BaseASTVisitor::visitDataSource(DataSourceNode& node) {
    if (node.filter) node.filter->accept(*this);
}

void ASTPrinter::writeIndent() { buffer.append(static_cast<size_t>(indentLevel) * 2, ' '); }

void ASTPrinter::writeLeaf(const ASTNode& node) {
    writeIndent();
    buffer += "- " + node.toString() + "\n";
}

void ASTPrinter::visitOperation(OperationNode& node) {
    writeIndent();
    buffer += "Operation: " + node.operation;
    if (node.modifier) buffer += "/" + *node.modifier;
    buffer += "\n";
    ++indentLevel;
    // The parameter is generic because each list holds another node type. An empty list leaves out
    // its title as well, and the level is restored after the children, so sections stay at equal
    // depth.
    auto section = [this](const char* title, auto& nodes) {
        if (nodes.empty()) return;
        writeIndent();
        buffer += title;
        ++indentLevel;
        for (auto& child : nodes) child->accept(*this);
        --indentLevel;
    };
    section("Sources:\n", node.sources);
    section("ON Conditions:\n", node.onConditions);
    section("WHERE Conditions:\n", node.whereConditions);
    section("Sort Specs:\n", node.sortSpecs);
    if (node.limit >= 0) {
        writeIndent();
        buffer += "Limit: " + std::to_string(node.limit) + "\n";
    }
    if (node.output) {
        writeIndent();
        buffer += "Output:\n";
        ++indentLevel;
        node.output->accept(*this);
        --indentLevel;
    }
    --indentLevel;
}

// The filter is printed on the source's own line instead of being visited, so in a walk from an
// operation visitCondition is reached only for where conditions.
void ASTPrinter::visitDataSource(DataSourceNode& node) {
    writeIndent();
    buffer += "- " + node.alias + ": " + node.sheetName + "." + node.column;
    if (node.filter) buffer += " " + node.filter->toString();
    buffer += "\n";
}

void ASTPrinter::visitCondition(ConditionNode& node) { writeLeaf(node); }
void ASTPrinter::visitJoinCondition(JoinCondition& node) { writeLeaf(node); }
void ASTPrinter::visitSortSpec(SortSpec& node) { writeLeaf(node); }
void ASTPrinter::visitOutputSpec(OutputSpec& node) { writeLeaf(node); }

}  // namespace spreadsheet::dsl
