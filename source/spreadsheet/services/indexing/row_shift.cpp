/*
 * Describes inserted or deleted rows as a list of steps in ascending order and answers where an
 * old row goes. The last step at or before a row decides its fate: either the step deletes it, or
 * its shiftAfter, which is the running total of all steps so far, gives the move. Because of that
 * total, a lookup needs one step and no summing. Deletions can be turned into the insertions that
 * undo them.
 */
#include "spreadsheet/services/indexing/row_shift.h"

#include <algorithm>
#include <cstddef>

namespace spreadsheet::services::indexing {

RowShift RowShift::insertion(uint64_t at, uint64_t count) {
    RowShift shift;
    if (count != 0) shift.steps_.push_back(Step{at, 0, count, static_cast<int64_t>(count)});
    return shift;
}

// New rows {2, 3, 6} give two steps: two rows before old row 2 with a shift of 2, and one before
// old row 4 with a shift of 3. Old row 4 thus lands at 7.
RowShift RowShift::insertionAt(const std::vector<uint64_t>& newRows) {
    RowShift shift;
    int64_t total = 0;
    for (uint64_t row : newRows) {
        // The j-th new row stands before the old row that follows it: its
        // position less the new rows before it.
        const uint64_t at = row - static_cast<uint64_t>(total);
        ++total;
        if (!shift.steps_.empty() && shift.steps_.back().at == at) {
            ++shift.steps_.back().added;
            shift.steps_.back().shiftAfter = total;
        } else {
            shift.steps_.push_back(Step{at, 0, 1, total});
        }
    }
    return shift;
}

RowShift RowShift::deletion(uint64_t at, uint64_t count) {
    RowShift shift;
    if (count != 0) shift.steps_.push_back(Step{at, count, 0, -static_cast<int64_t>(count)});
    return shift;
}

// Adjacent rows merge into one step. Rows {2, 3, 6} give a step at 2 with two gone and shift -2,
// then one at 6 with one gone and shift -3, so row 7 becomes 4. deletesAll() relies on this
// merging, as it looks at a single step.
RowShift RowShift::deletionOf(const std::vector<uint64_t>& rows) {
    RowShift shift;
    int64_t total = 0;
    for (uint64_t row : rows) {
        ++total;
        if (!shift.steps_.empty() && shift.steps_.back().at + shift.steps_.back().gone == row) {
            ++shift.steps_.back().gone;
            shift.steps_.back().shiftAfter = -total;
        } else {
            shift.steps_.push_back(Step{row, 1, 0, -total});
        }
    }
    return shift;
}

std::ptrdiff_t RowShift::stepOf(uint64_t row) const {
    // Finds the first step beyond the row; the one before it governs. At the beginning of the list
    // the result is -1, meaning the row comes before every change.
    const auto it = std::upper_bound(steps_.begin(), steps_.end(), row,
                                     [](uint64_t value, const Step& step) { return value < step.at; });
    return (it - steps_.begin()) - 1;
}

std::optional<uint64_t> RowShift::place(uint64_t row) const {
    const std::ptrdiff_t i = stepOf(row);
    if (i < 0) return row;
    const Step& step = steps_[static_cast<size_t>(i)];
    if (row - step.at < step.gone) return std::nullopt;
    return static_cast<uint64_t>(static_cast<int64_t>(row) + step.shiftAfter);
}

// next_ only moves forward. Asked for a lower row than before, it would apply a step that starts
// after that row, and the unsigned subtraction would wrap.
std::optional<uint64_t> RowShift::Cursor::place(uint64_t row) {
    const std::vector<Step>& steps = *steps_;
    while (next_ < steps.size() && steps[next_].at <= row) ++next_;
    if (next_ == 0) return row;
    const Step& step = steps[next_ - 1];
    if (row - step.at < step.gone) return std::nullopt;
    return static_cast<uint64_t>(static_cast<int64_t>(row) + step.shiftAfter);
}

std::optional<int64_t> RowShift::uniformShift(uint64_t first, uint64_t last) const {
    const std::ptrdiff_t i = stepOf(first);
    // A step between the two rows would move them by different distances.
    if (stepOf(last) != i) return std::nullopt;
    if (i < 0) return 0;
    const Step& step = steps_[static_cast<size_t>(i)];
    // A step at `first` itself inserts before it: the rows still move alike.
    if (first - step.at < step.gone) return std::nullopt;
    return step.shiftAfter;
}

bool RowShift::deletesAll(uint64_t first, uint64_t last) const {
    const std::ptrdiff_t i = stepOf(first);
    if (i < 0 || stepOf(last) != i) return false;
    const Step& step = steps_[static_cast<size_t>(i)];
    // One test is enough: if `last` lies in the deleted run, `first` does too, being governed by
    // the same step.
    return last - step.at < step.gone;
}

bool RowShift::onlyDeletes() const {
    return std::all_of(steps_.begin(), steps_.end(), [](const Step& step) { return step.added == 0; });
}

// Deletion steps use the old numbering, while the insertion counts rows as they stand after the
// deletion, hence the subtraction. For rows {2, 3, 6} deleted, the second step moves from 6 to 4
// and puts one row back with a total shift of 3.
RowShift::Step RowShift::reopened(const Step& step, uint64_t goneBefore) {
    return Step{step.at - goneBefore, 0, step.gone, static_cast<int64_t>(goneBefore + step.gone)};
}

RowShift RowShift::reopening() const {
    RowShift shift;
    shift.steps_.reserve(steps_.size());
    uint64_t goneBefore = 0;
    for (const Step& step : steps_) {
        shift.steps_.push_back(reopened(step, goneBefore));
        goneBefore += step.gone;
    }
    return shift;
}

bool RowShift::reopens(const RowShift& deletion, uint64_t rows) const {
    // reopening() makes exactly one step for each deletion step, so differing counts can never
    // match.
    if (steps_.size() != deletion.steps_.size()) return false;
    uint64_t goneBefore = 0;
    for (size_t i = 0; i < steps_.size(); ++i) {
        const Step lowered{steps_[i].at - rows, steps_[i].gone, steps_[i].added, steps_[i].shiftAfter};
        if (!(lowered == reopened(deletion.steps_[i], goneBefore))) return false;
        goneBefore += deletion.steps_[i].gone;
    }
    return true;
}

RowShift RowShift::lowered(uint64_t rows) const {
    RowShift shift = *this;
    for (Step& step : shift.steps_) step.at -= rows;
    return shift;
}

uint64_t RowShift::deletedBelow(uint64_t rows) const {
    uint64_t deleted = 0;
    for (const Step& step : steps_) {
        if (step.at >= rows) break;
        // A run that crosses the limit counts only in part: rows 2 and 3 deleted, with a limit of
        // 3, give 1.
        deleted += std::min(step.gone, rows - step.at);
    }
    return deleted;
}

uint64_t RowShift::addedWithin(uint64_t rows) const {
    uint64_t added = 0;
    for (const Step& step : steps_) {
        // Rows added exactly at the end are not counted: two rows inserted before row 5 add
        // nothing to a table of 5 rows, but 2 to one of 6.
        if (step.at >= rows) break;
        added += step.added;
    }
    return added;
}

}  // namespace spreadsheet::services::indexing
