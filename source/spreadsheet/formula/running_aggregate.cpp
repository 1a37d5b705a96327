/*
 * Computes one statistic over values handed in one at a time. The adding methods count non-empty
 * values and pass what reads as a number to addNumber, which puts it into either an exact 128-bit
 * integer sum or an exact sum of the rest and, for some kinds, tracks an extreme or keeps the
 * number. At the end, result turns that state into a cell value. Variance and deviation need the
 * first pass finished before the first addAgain, because the mean is fixed there.
 */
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
    // Starts at the far end of the finite range, so that the first finite number takes its place.
    // For an input without numbers, result checks numbers_ and does not show this start value.
    if (kind == AggregateKind::Min) best_ = std::numeric_limits<double>::max();
    if (kind == AggregateKind::Max) best_ = -std::numeric_limits<double>::max();
}

namespace {

// Adds a 128-bit integer to an exact sum, in parts each a double exactly.
void addWhole(ExactSum& sum, __int128 value) {
    // Splits the value into four 32-bit pieces, of which the top one carries the sign: -1 becomes
    // 2^32-1, then 2^64-2^32, then (2^32-1)*2^64 and last -2^32*2^64, which add up to -1.
    const auto low = static_cast<uint64_t>(value);
    const auto high = static_cast<int64_t>(value >> 64);
    sum.add(static_cast<double>(low & 0xFFFFFFFFu));
    sum.add(static_cast<double>(low & ~uint64_t{0xFFFFFFFFu}));
    const int64_t highLow = high & 0xFFFFFFFF;
    sum.add(std::ldexp(static_cast<double>(highLow), 64));
    sum.add(std::ldexp(static_cast<double>(high - highLow), 64));
}

}  // namespace

void RunningAggregate::add(const CellValue& value) {
    // A text such as "abc" raises filled_ but not numbers_: COUNT reports the first, while AVERAGE
    // divides by the second.
    if (value.type() != CellType::Empty) ++filled_;
    if (kind_ == AggregateKind::Count) return;
    if (std::optional<double> x = argumentNumber(value)) addNumber(*x);
}

void RunningAggregate::addNumberCell(double x) {
    ++filled_;
    if (kind_ != AggregateKind::Count) addNumber(x);
}

void RunningAggregate::addTextCell(std::string_view text) {
    ++filled_;
    if (kind_ == AggregateKind::Count) return;
    if (std::optional<double> x = textArgumentNumber(text)) addNumber(*x);
}

// The mean, the squares and the kept numbers are not combined, which is why only mergeable kinds
// may be merged.
void RunningAggregate::merge(const RunningAggregate& later) {
    numbers_ += later.numbers_;
    filled_ += later.filled_;
    allWhole_ = allWhole_ && later.allWhole_;
    wholeTotal_ += later.wholeTotal_;
    fractionTotal_.add(later.fractionTotal_);
    // Of two equal numbers (0 and -0) the first stays, as in one pass.
    if (kind_ == AggregateKind::Min) best_ = std::min(best_, later.best_);
    if (kind_ == AggregateKind::Max) best_ = std::max(best_, later.best_);
}

double RunningAggregate::total() const {
    if (wholeTotal_ == 0) return fractionTotal_.value();
    // Works on a copy, as the whole part must not be mixed into fractionTotal_ for later calls.
    ExactSum sum = fractionTotal_;
    addWhole(sum, wholeTotal_);
    return sum.value();
}

void RunningAggregate::addNumber(double x) {
    ++numbers_;
    if (std::optional<int64_t> whole = wholeValue(x)) {
        // Each addend is at most 2^63 in size, so 128 bits have room for some 2^64 of them.
        wholeTotal_ += *whole;
    } else {
        allWhole_ = false;
        fractionTotal_.add(x);
    }
    switch (kind_) {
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
        // The mean is worked out once, at the first number of the second pass. For 2, 4 and 9 it
        // is 5, squares_ reaches 9+1+16 = 26, and result divides by 2 to give a variance of 13.
        if (!meanKnown_) {
            mean_ = total() / static_cast<double>(numbers_);
            meanKnown_ = true;
        }
        squares_ += (*x - mean_) * (*x - mean_);
    }
}

CellValue RunningAggregate::result() const {
    switch (kind_) {
        case AggregateKind::Sum:
            // The integer form depends on the inputs and not only on the sum: 0.5+0.5 gives an
            // automatic 1. With no numbers at all the sum is the integer 0.
            if (allWhole_ && wholeTotal_ >= std::numeric_limits<int64_t>::min() &&
                wholeTotal_ <= std::numeric_limits<int64_t>::max())
                return integerNumber(static_cast<int64_t>(wholeTotal_));
            return automaticNumber(total());
        case AggregateKind::Average:
            if (numbers_ == 0) return CellValue::error(ErrorType::DIV0);
            return automaticNumber(total() / static_cast<double>(numbers_));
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
            // This writes to kept_ inside a const method, so calls on one object must not overlap.
            // For 4, 1, 3, 2 the middle pair is at indexes 1 and 2, giving 2.5.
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
