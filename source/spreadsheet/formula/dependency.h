#pragma once
// Which cells each formula reads and, the other way round, which formulas read
// each cell: answers whether a formula would close a cycle, which cells depend
// on a cell and in what order recorded cells may be computed. Nothing in the
// running program creates it; formula evaluation finds cycles by itself.
// No locks: callers serialise access.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/formula/parser.h"

namespace spreadsheet::formula {

// Ranges of one formula may cover at most this many cells in total; a larger
// formula is refused with kRangeTooLargeMessage before anything is recorded.
inline constexpr uint64_t kMaxDependencyRangeCells = 1048576;
inline constexpr const char* kRangeTooLargeMessage =
    "Formula ranges cover more than 1,048,576 cells; dependencies are not recorded";

struct DependencyNode {
    core::types::CellAddress cell;
    // Cells this cell's formula reads, in the order the references were met.
    std::vector<core::types::CellAddress> dependencies;
    // Cells whose formulas read this cell, in the order they were added.
    std::vector<core::types::CellAddress> dependents;

    bool operator==(const DependencyNode&) const = default;
};

class DependencyGraph {
public:
    DependencyGraph() = default;
    virtual ~DependencyGraph() = default;

    // Replaces the cell's recorded formula. A text that does not start with "="
    // leaves the cell without dependencies. A formula that raises (a bad first
    // token or reference, ranges past the cap) leaves the graph as it was.
    virtual void addFormula(const core::types::CellAddress& cell, std::string_view formula);
    virtual void removeFormula(const core::types::CellAddress& cell);
    // Whether recording the formula in the cell would let a walk along
    // dependencies from the cell meet a cell twice on one path. Changes nothing.
    virtual bool wouldCreateCycle(const core::types::CellAddress& cell, std::string_view formula) const;
    // Every recorded cell, each one listed BEFORE the cells it depends on (the
    // reverse of a computation order); empty when the graph holds a cycle.
    virtual std::vector<core::types::CellAddress> getEvaluationOrder() const;
    // The cells that depend on the cell directly or indirectly, depth-first
    // along dependents. A cell reached along several edges is listed once per
    // edge, but its own dependents are walked only once.
    virtual std::vector<core::types::CellAddress> getAllDependents(const core::types::CellAddress& cell) const;

    // Nodes by the A1 text of their cell.
    const std::unordered_map<std::string, DependencyNode>& nodes() const { return nodes_; }
    const DependencyNode* findNode(const core::types::CellAddress& cell) const;

private:
    // The cells a formula reads, each once, in the order the tree meets them.
    std::vector<core::types::CellAddress> referencesOf(std::string_view formula) const;
    DependencyNode& nodeFor(const core::types::CellAddress& cell);

    std::unordered_map<std::string, DependencyNode> nodes_;
    FormulaParser parser_;
};

}  // namespace spreadsheet::formula
