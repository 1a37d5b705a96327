/*
 * Keeps a two-way graph of which cells read which, and answers questions by walking it. addFormula
 * parses the text through referencesOf, drops the old record, then writes the forward list on the
 * reading cell and a back link on each cell read; removeFormula undoes both sides. The two
 * directions must stay in step, because ordering and cycle checks follow dependencies while
 * getAllDependents follows dependents. The walks use explicit stacks, so a long chain of cells
 * does not deepen the call stack.
 */
#include "spreadsheet/formula/dependency.h"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::formula {

using core::errors::EngineException;
using core::types::CellAddress;

namespace {

bool isFormula(std::string_view text) { return !text.empty() && text.front() == '='; }

// One step of an explicit depth-first walk: a cell and the next of its edges to follow.
struct WalkFrame {
    // Points into the graph's map, so the graph must not change while a walk is running; the walks
    // are in const methods.
    const DependencyNode* node;
    size_t next = 0;
};

}  // namespace

// The pointer stays valid when other cells are added, since an unordered_map does not move its
// elements on rehash, but not once removeFormula erases the node.
const DependencyNode* DependencyGraph::findNode(const CellAddress& cell) const {
    auto it = nodes_.find(cell.toString());
    return it == nodes_.end() ? nullptr : &it->second;
}

DependencyNode& DependencyGraph::nodeFor(const CellAddress& cell) {
    auto [it, added] = nodes_.try_emplace(cell.toString());
    // A new node has to learn its address here, because getEvaluationOrder reports the stored cell
    // and not the map key.
    if (added) it->second.cell = cell;
    return it->second;
}

// Works in two phases: walk the tree and count range cells, then expand ranges into single cells.
// Raises on a parse failure or when the ranges pass the cap.
std::vector<CellAddress> DependencyGraph::referencesOf(std::string_view formula) const {
    const ASTNode root = parser_.parse(formula);

    // The reference nodes in tree order, ranges parsed and counted before any
    // is expanded, so an oversized formula is refused at once.
    std::vector<std::variant<CellAddress, core::types::CellRange>> found;
    // The total runs over all ranges of the formula, and overlaps count each time: A1:A3 with
    // A1:B2 makes 3 + 4 = 7, although only five distinct cells are read.
    uint64_t rangeCells = 0;
    std::vector<const ASTNode*> pending{&root};
    while (!pending.empty()) {
        const ASTNode* node = pending.back();
        pending.pop_back();
        if (node->type == NodeType::CellRef) {
            found.emplace_back(core::types::parseCellAddress(node->value));
        } else if (node->type == NodeType::Range) {
            const core::types::CellRange range = core::types::parseCellRange(node->value);
            // Widened to 64 bits before subtracting; the + 1 is there because both ends belong to
            // the range.
            const int64_t rows = int64_t{range.end.row.value} - range.start.row.value + 1;
            const int64_t columns = int64_t{range.end.column.value} - range.start.column.value + 1;
            rangeCells += uint64_t(rows) * uint64_t(columns);
            if (rangeCells > kMaxDependencyRangeCells) throw EngineException(kRangeTooLargeMessage);
            found.emplace_back(range);
        }
        // Children go on in reverse so that the first child is taken next.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
            pending.push_back(child->get());
    }

    std::vector<CellAddress> references;
    std::unordered_set<std::string> seen;
    // Keeps the first occurrence of a cell. For A1 followed by A1:B2 the result is A1, B1, A2, B2,
    // as ranges expand row by row.
    auto add = [&](const CellAddress& cell) {
        if (seen.insert(cell.toString()).second) references.push_back(cell);
    };
    for (const auto& reference : found) {
        if (const auto* cell = std::get_if<CellAddress>(&reference)) {
            add(*cell);
            continue;
        }
        const auto& range = std::get<core::types::CellRange>(reference);
        for (int64_t r = range.start.row.value; r <= range.end.row.value; ++r)
            for (int64_t c = range.start.column.value; c <= range.end.column.value; ++c)
                add(CellAddress(int32_t(r), int32_t(c)));
    }
    return references;
}

void DependencyGraph::addFormula(const CellAddress& cell, std::string_view formula) {
    // Collected first: a formula that raises must leave the old record in place.
    std::vector<CellAddress> references;
    if (isFormula(formula)) references = referencesOf(formula);

    // Takes the cell out of the dependents of everything the old formula read; otherwise those
    // back links would outlive it.
    removeFormula(cell);
    if (!isFormula(formula)) return;

    nodeFor(cell).dependencies = references;
    // Loops over the local list, while nodeFor may add nodes for cells not yet recorded. Such a
    // node has no dependencies of its own, but later walks can find it.
    for (const CellAddress& reference : references) {
        std::vector<CellAddress>& dependents = nodeFor(reference).dependents;
        if (std::find(dependents.begin(), dependents.end(), cell) == dependents.end()) dependents.push_back(cell);
    }
}

void DependencyGraph::removeFormula(const CellAddress& cell) {
    auto it = nodes_.find(cell.toString());
    if (it == nodes_.end()) return;

    const std::vector<CellAddress> dependencies = std::move(it->second.dependencies);
    it->second.dependencies.clear();
    for (const CellAddress& dependency : dependencies) {
        auto target = nodes_.find(dependency.toString());
        if (target == nodes_.end()) continue;
        std::erase(target->second.dependents, cell);
    }
    // A node that other formulas still read must stay, as it holds their back links. Erasing comes
    // last because `it` is in use until then.
    if (it->second.dependents.empty()) nodes_.erase(it);
}

// Walks as if the formula were already recorded: the first frame uses the new references instead
// of the cell's stored ones. If B1 reads A1, testing a formula in A1 that reads B1 goes A1, B1,
// then meets A1 on the path and returns true. A formula that reads its own cell is caught at the
// first edge.
bool DependencyGraph::wouldCreateCycle(const CellAddress& cell, std::string_view formula) const {
    if (!isFormula(formula)) return false;
    const std::vector<CellAddress> references = referencesOf(formula);

    // Cells on the current path, and cells whose every path was explored
    // without meeting the path: those need no second look.
    std::unordered_set<std::string> onPath{cell.toString()};
    std::unordered_set<std::string> explored;

    struct Frame {
        std::string key;
        const std::vector<CellAddress>* edges;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto edgesOf = [&](const std::string& key) -> const std::vector<CellAddress>* {
        auto it = nodes_.find(key);
        // A cell without a node has no recorded formula; the null makes its frame finish at once.
        return it == nodes_.end() ? nullptr : &it->second.dependencies;
    };
    stack.push_back(Frame{cell.toString(), &references});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (!frame.edges || frame.next == frame.edges->size()) {
            // Leaves the path before the key is moved out. A cell reached again by another branch
            // is then merely explored, not a cycle.
            onPath.erase(frame.key);
            explored.insert(std::move(frame.key));
            stack.pop_back();
            continue;
        }
        std::string key = (*frame.edges)[frame.next++].toString();
        if (onPath.contains(key)) return true;
        if (explored.contains(key)) continue;
        onPath.insert(key);
        const std::vector<CellAddress>* edges = edgesOf(key);
        stack.push_back(Frame{std::move(key), edges});  // `frame` is not used after this
    }
    return false;
}

// A cell is appended once all its dependencies are finished, so the raw list runs from inputs to
// readers. If C1 reads B1 and B1 reads A1, it is A1, B1, C1, and the final reverse gives C1, B1,
// A1. The order among unrelated cells follows the map's iteration and is not fixed.
std::vector<CellAddress> DependencyGraph::getEvaluationOrder() const {
    enum class Mark : uint8_t { OnStack, Finished };
    std::unordered_map<const DependencyNode*, Mark> marks;
    std::vector<CellAddress> order;
    std::vector<WalkFrame> stack;

    for (const auto& [key, start] : nodes_) {
        if (marks.contains(&start)) continue;
        marks[&start] = Mark::OnStack;
        stack.push_back(WalkFrame{&start});
        while (!stack.empty()) {
            WalkFrame& frame = stack.back();
            if (frame.next == frame.node->dependencies.size()) {
                marks[frame.node] = Mark::Finished;
                order.push_back(frame.node->cell);
                stack.pop_back();
                continue;
            }
            const DependencyNode* next = findNode(frame.node->dependencies[frame.next++]);
            if (!next) continue;  // every read cell has a node; nothing to order otherwise
            auto mark = marks.find(next);
            if (mark != marks.end()) {
                // Meeting a cell still on the stack means it depends on itself; the partial list
                // is dropped. An empty graph gives the same empty answer.
                if (mark->second == Mark::OnStack) return {};  // a cycle
                continue;
            }
            marks[next] = Mark::OnStack;
            stack.push_back(WalkFrame{next});  // `frame` is not used after this
        }
    }
    std::reverse(order.begin(), order.end());
    return order;
}

std::vector<CellAddress> DependencyGraph::getAllDependents(const CellAddress& cell) const {
    std::vector<CellAddress> result;
    const DependencyNode* start = findNode(cell);
    if (!start) return result;

    std::unordered_set<const DependencyNode*> entered{start};
    std::vector<WalkFrame> stack{WalkFrame{start}};
    while (!stack.empty()) {
        WalkFrame& frame = stack.back();
        if (frame.next == frame.node->dependents.size()) {
            stack.pop_back();
            continue;
        }
        const CellAddress& target = frame.node->dependents[frame.next++];
        // Listed before the check for a repeat visit. If B1 and C1 read A1 and D1 reads both, the
        // result for A1 is B1, D1, C1, D1. In a cycle the starting cell can appear as well.
        result.push_back(target);
        const DependencyNode* next = findNode(target);
        if (next && entered.insert(next).second) stack.push_back(WalkFrame{next});
    }
    return result;
}

}  // namespace spreadsheet::formula
