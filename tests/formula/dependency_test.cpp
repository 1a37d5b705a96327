#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/formula/dependency.h"
#include "support/messages.h"

using namespace spreadsheet::formula;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::columnIndexToLetters;
using spreadsheet::core::types::parseCellAddress;
using tamborix::test::messageOf;

namespace {

CellAddress at(const char* text) { return parseCellAddress(text); }

// "A1,B2,..." of a list of cells.
std::string joined(const std::vector<CellAddress>& cells) {
    std::string out;
    for (const CellAddress& cell : cells) out += (out.empty() ? "" : ",") + cell.toString();
    return out;
}

std::string dependenciesOf(const DependencyGraph& graph, const char* cell) {
    const DependencyNode* node = graph.findNode(at(cell));
    return node ? joined(node->dependencies) : "<no node>";
}

std::string dependentsOf(const DependencyGraph& graph, const char* cell) {
    const DependencyNode* node = graph.findNode(at(cell));
    return node ? joined(node->dependents) : "<no node>";
}

void record(DependencyGraph& graph, const std::vector<std::pair<const char*, const char*>>& formulas) {
    for (const auto& [cell, formula] : formulas) graph.addFormula(at(cell), formula);
}

// Position of a cell in a list, or -1.
long positionOf(const std::vector<CellAddress>& cells, const char* cell) {
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i] == at(cell)) return long(i);
    return -1;
}

}  // namespace

TEST(DependencyGraph, RecordsReferencesOnceInTreeOrder) {
    struct Case {
        const char* formula;
        const char* dependencies;
    } cases[] = {
        {"=A1+A1", "A1"},
        {"=SUM(A1:B2)", "A1,B1,A2,B2"},
        {"=SUM(B2:A1)", "A1,B1,A2,B2"},
        {"=C3*SUM(A1:B1, C3)+IF(A1>0, D4, B1)", "C3,A1,B1,D4"},
        {"=1+2", ""},
        {"=A1+", ""},  // malformed past the first token: an Error tree, no references
    };
    for (const Case& c : cases) {
        DependencyGraph graph;
        graph.addFormula(at("Z9"), c.formula);
        EXPECT_EQ(dependenciesOf(graph, "Z9"), c.dependencies) << c.formula;
    }

    DependencyGraph graph;
    graph.addFormula(at("C1"), "=A1+A1");
    EXPECT_EQ(dependentsOf(graph, "A1"), "C1");

    // A range ending at the last column and row stops there.
    const std::string lastColumn = columnIndexToLetters(2147483647);
    const std::string corner = lastColumn + "2147483647";
    graph.addFormula(at("C1"), "=SUM(" + corner + ":" + corner + ")+" + lastColumn + "1:" + lastColumn + "2");
    EXPECT_EQ(dependenciesOf(graph, "C1"), corner + "," + lastColumn + "1," + lastColumn + "2");
}

TEST(DependencyGraph, ReplacingAndRemovingFormulas) {
    DependencyGraph graph;
    record(graph, {{"B1", "=A1"}, {"C1", "=B1+A1"}});
    EXPECT_EQ(dependentsOf(graph, "A1"), "B1,C1");

    // A text without "=" drops the earlier references and records none.
    graph.addFormula(at("C1"), "plain text");
    EXPECT_EQ(dependenciesOf(graph, "C1"), "<no node>");
    EXPECT_EQ(dependentsOf(graph, "A1"), "B1");
    EXPECT_EQ(dependentsOf(graph, "B1"), "");

    // A cell that others still read keeps its node with its dependencies emptied;
    // read cells stay in the graph once nothing reads them.
    graph.addFormula(at("C1"), "=B1");
    graph.removeFormula(at("B1"));
    EXPECT_EQ(dependenciesOf(graph, "B1"), "");
    EXPECT_EQ(dependentsOf(graph, "B1"), "C1");
    EXPECT_EQ(dependentsOf(graph, "A1"), "");
    graph.removeFormula(at("C1"));
    EXPECT_EQ(dependenciesOf(graph, "C1"), "<no node>");
    EXPECT_EQ(dependentsOf(graph, "B1"), "");

    graph.removeFormula(at("Q7"));  // never recorded: nothing happens
    EXPECT_EQ(graph.nodes().size(), 2u);
}

TEST(DependencyGraph, CyclesOrderAndDependents) {
    DependencyGraph graph;
    record(graph, {{"B1", "=A1"}, {"C1", "=B1"}});
    EXPECT_TRUE(graph.wouldCreateCycle(at("A1"), "=B1"));
    EXPECT_TRUE(graph.wouldCreateCycle(at("A1"), "=SUM(C1:C2)"));
    EXPECT_FALSE(graph.wouldCreateCycle(at("D1"), "=B1"));
    EXPECT_FALSE(graph.wouldCreateCycle(at("A1"), "B1"));
    EXPECT_EQ(dependenciesOf(graph, "A1"), "");  // asking changes nothing

    std::vector<CellAddress> order = graph.getEvaluationOrder();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_LT(positionOf(order, "C1"), positionOf(order, "B1"));
    EXPECT_LT(positionOf(order, "B1"), positionOf(order, "A1"));
    EXPECT_EQ(joined(graph.getAllDependents(at("A1"))), "B1,C1");
    EXPECT_EQ(joined(graph.getAllDependents(at("C1"))), "");
    EXPECT_EQ(joined(graph.getAllDependents(at("X5"))), "");

    // A cell read along two paths is listed once per edge.
    DependencyGraph diamond;
    record(diamond, {{"B1", "=A1"}, {"C1", "=A1"}, {"D1", "=B1+C1"}});
    EXPECT_EQ(joined(diamond.getAllDependents(at("A1"))), "B1,D1,C1,D1");

    // A formula reading its own cell is recorded and makes any order impossible.
    DependencyGraph self;
    self.addFormula(at("A1"), "=A1+1");
    EXPECT_EQ(dependenciesOf(self, "A1"), "A1");
    EXPECT_TRUE(self.wouldCreateCycle(at("A1"), "=A1+1"));
    EXPECT_TRUE(self.getEvaluationOrder().empty());

    // A cycle already in the graph is found from any formula that reaches it.
    DependencyGraph loop;
    record(loop, {{"A1", "=B1"}, {"B1", "=A1"}});
    EXPECT_TRUE(loop.wouldCreateCycle(at("C1"), "=A1"));
    EXPECT_TRUE(loop.getEvaluationOrder().empty());
}

TEST(DependencyGraph, RaisingFormulaLeavesGraphUnchanged) {
    DependencyGraph graph;
    record(graph, {{"B1", "=A1+C1"}, {"D1", "=B1"}});
    const auto before = graph.nodes();

    struct Case {
        const char* formula;
        const char* message;
    } cases[] = {
        {"=#", "Unexpected character: #"},
        {"=SUM(A0:B2)", "Row number must be positive: A0"},
        {"=SUM(A1:ZZ1048576)", kRangeTooLargeMessage},
        // Each range alone is below the cap; together they are past it.
        {"=SUM(A1:A600000, B1:B600000)", kRangeTooLargeMessage},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { graph.addFormula(at("B1"), c.formula); }), c.message) << c.formula;
        EXPECT_EQ(graph.nodes(), before) << c.formula;
        EXPECT_EQ(messageOf([&] { graph.wouldCreateCycle(at("B1"), c.formula); }), c.message) << c.formula;
    }
}

TEST(DependencyGraph, LatticeAndLongChainAnswer) {
    // 40 layers of two cells, each reading both cells of the layer before:
    // 2^40 paths lead from the top to the first layer.
    DependencyGraph lattice;
    for (int layer = 2; layer <= 40; ++layer) {
        const std::string below = std::to_string(layer - 1);
        const std::string formula = "=A" + below + "+B" + below;
        lattice.addFormula(CellAddress(layer - 1, 0), formula);
        lattice.addFormula(CellAddress(layer - 1, 1), formula);
    }
    EXPECT_FALSE(lattice.wouldCreateCycle(at("C1"), "=A40+B40"));
    EXPECT_TRUE(lattice.wouldCreateCycle(at("B1"), "=A40"));
    EXPECT_EQ(lattice.getEvaluationOrder().size(), 80u);
    // Two edges from A1, then four from each layer to the next.
    EXPECT_EQ(lattice.getAllDependents(at("A1")).size(), 2u + 4u * 38u);

    // 100,000 formulas, each reading the cell above.
    constexpr int kChain = 100000;
    DependencyGraph chain;
    for (int row = 1; row < kChain; ++row)
        chain.addFormula(CellAddress(row, 0), "=A" + std::to_string(row));
    EXPECT_TRUE(chain.wouldCreateCycle(at("A1"), "=A100000"));
    EXPECT_FALSE(chain.wouldCreateCycle(at("B1"), "=A100000"));
    std::vector<CellAddress> order = chain.getEvaluationOrder();
    ASSERT_EQ(order.size(), size_t(kChain));
    EXPECT_EQ(order.front(), at("A100000"));
    EXPECT_EQ(order.back(), at("A1"));
    std::vector<CellAddress> dependents = chain.getAllDependents(at("A1"));
    ASSERT_EQ(dependents.size(), size_t(kChain - 1));
    EXPECT_EQ(dependents.back(), at("A100000"));
}
