#include "spreadsheet/formula/running_aggregate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "spreadsheet/formula/operand_numbers.h"

namespace spreadsheet::formula {

using core::types::CellType;
using core::types::CellValue;
using core::types::ErrorType;

std::span<const NamedAggregate> namedAggregates() {
    static constexpr NamedAggregate kNames[] = {
        {"SUM", AggregateKind::Sum},           {"AVERAGE", AggregateKind::Average},
        {"AVG", AggregateKind::Average},       {"MIN", AggregateKind::Min},
        {"MAX", AggregateKind::Max},           {"COUNT", AggregateKind::Count},
        {"VARIANCE", AggregateKind::Variance}, {"VAR", AggregateKind::Variance},
        {"STDEV", AggregateKind::Deviation},   {"STDDEV", AggregateKind::Deviation},
        {"MEDIAN", AggregateKind::Median},
    };
    return kNames;
}

std::optional<AggregateKind> aggregateKindOf(std::string_view name) {
    for (const NamedAggregate& named : namedAggregates())
        if (named.name == name) return named.kind;
    return std::nullopt;
}

RunningAggregate::RunningAggregate(AggregateKind kind) : kind_(kind) {
    if (kind == AggregateKind::Min) best_ = std::numeric_limits<double>::max();
    if (kind == AggregateKind::Max) best_ = -std::numeric_limits<double>::max();
}

void RunningAggregate::add(const CellValue& value) {
    if (value.type() != CellType::Empty) ++filled_;
    if (kind_ == AggregateKind::Count) return;
    if (std::optional<double> x = argumentNumber(value)) addNumber(*x);
}

void RunningAggregate::addNumber(double x) {
    ++numbers_;
    std::optional<int64_t> whole = wholeValue(x);
    if (!whole) allWhole_ = false;
    total_ += x;
    switch (kind_) {
        case AggregateKind::Sum:
            // Whole numbers add exactly in 64 bits; after an overflow the
            // floating total stands.
            if (allWhole_ && !exactOverflow_) exactOverflow_ = __builtin_add_overflow(exactTotal_, *whole, &exactTotal_);
            break;
        case AggregateKind::Min:
            best_ = std::min(best_, x);
            break;
        case AggregateKind::Max:
            best_ = std::max(best_, x);
            break;
        case AggregateKind::Median:
            kept_.push_back(x);
            break;
        default:
            break;
    }
}

void RunningAggregate::addAgain(const CellValue& value) {
    if (!needsSecondPass()) return;
    if (std::optional<double> x = argumentNumber(value)) {
        const double mean = total_ / static_cast<double>(numbers_);
        squares_ += (*x - mean) * (*x - mean);
    }
}

CellValue RunningAggregate::result() const {
    switch (kind_) {
        case AggregateKind::Sum:
            if (allWhole_ && !exactOverflow_) return integerNumber(exactTotal_);
            return automaticNumber(total_);
        case AggregateKind::Average:
            if (numbers_ == 0) return CellValue::error(ErrorType::DIV0);
            return automaticNumber(total_ / static_cast<double>(numbers_));
        case AggregateKind::Min:
        case AggregateKind::Max:
            if (numbers_ == 0) return integerNumber(0);
            // An integer when every number was whole.
            if (allWhole_) {
                if (std::optional<int64_t> whole = wholeValue(best_)) return integerNumber(*whole);
            }
            return automaticNumber(best_);
        case AggregateKind::Count:
            return integerNumber(static_cast<int64_t>(filled_));
        case AggregateKind::Variance:
        case AggregateKind::Deviation: {
            if (numbers_ < 2) return CellValue::error(ErrorType::DIV0);
            const double variance = squares_ / static_cast<double>(numbers_ - 1);
            return automaticNumber(kind_ == AggregateKind::Variance ? variance : std::sqrt(variance));
        }
        case AggregateKind::Median: {
            if (kept_.empty()) return CellValue::error(ErrorType::VALUE);
            // Sorting in place keeps the same numbers.
            const size_t n = kept_.size();
            std::sort(kept_.begin(), kept_.end());
            if (n % 2 == 1) return automaticNumber(kept_[n / 2]);
            return automaticNumber((kept_[n / 2 - 1] + kept_[n / 2]) / 2.0);
        }
    }
    return CellValue::error(ErrorType::VALUE);
}

CellValue RunningAggregate::over(AggregateKind kind, const std::vector<CellValue>& values) {
    RunningAggregate aggregate(kind);
    for (const CellValue& value : values) aggregate.add(value);
    if (aggregate.needsSecondPass())
        for (const CellValue& value : values) aggregate.addAgain(value);
    return aggregate.result();
}

}  // namespace spreadsheet::formula
