#pragma once
// The statistical functions of formulas computed over a stream of values,
// one value at a time, so that a column of any length is aggregated without
// being gathered into a list first. The results are those of the function
// library over the same values in the same order (the library computes its
// statistics through this class). Sums are exact until the answer, which is
// rounded once (ExactSum): the answers of the sum and the average do not
// depend on the order of the numbers, so that parts of a column aggregated
// side by side and merged give what one pass gives.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/formula/exact_sum.h"

namespace spreadsheet::formula {

enum class AggregateKind : uint8_t {
    Sum,
    Average,
    Min,
    Max,
    Count,      // non-empty values, of any kind
    Variance,   // sample variance
    Deviation,  // sample standard deviation
    Median,
};

struct NamedAggregate {
    std::string_view name;
    AggregateKind kind;
};
// The upper-case function names of the kinds: SUM, AVERAGE and AVG, MIN,
// MAX, COUNT, VARIANCE and VAR, STDEV and STDDEV, MEDIAN.
std::span<const NamedAggregate> namedAggregates();
// The kind of an upper-case function name; nothing for any other name.
std::optional<AggregateKind> aggregateKindOf(std::string_view name);

class RunningAggregate {
public:
    explicit RunningAggregate(AggregateKind kind);

    // The first pass: every value, in order.
    void add(const core::types::CellValue& value);
    // add of a Number value holding x, or of a Text value of this text, for
    // readers that have the number or the text without a value made of it.
    void addNumberCell(double x);
    void addTextCell(std::string_view text);
    // SUM, AVERAGE, MIN, MAX and COUNT can be worked out over parts of the
    // values apart and then put together in the parts' order (merge).
    static bool mergeable(AggregateKind kind) {
        return kind == AggregateKind::Sum || kind == AggregateKind::Average || kind == AggregateKind::Min ||
               kind == AggregateKind::Max || kind == AggregateKind::Count;
    }
    // Takes in the first pass of an aggregate of the same mergeable kind over
    // the values that follow this one's: the result is that of one pass over
    // this one's values and then the other's.
    void merge(const RunningAggregate& later);
    AggregateKind kind() const { return kind_; }
    // The variance and the deviation subtract the mean from every number:
    // they need the same values handed over a second time, in the same
    // order, through addAgain, after the first pass has ended.
    bool needsSecondPass() const { return kind_ == AggregateKind::Variance || kind_ == AggregateKind::Deviation; }
    void addAgain(const core::types::CellValue& value);

    core::types::CellValue result() const;

    // Both passes over a list of values.
    static core::types::CellValue over(AggregateKind kind, const std::vector<core::types::CellValue>& values);

private:
    void addNumber(double x);
    // The sum of every number, rounded once.
    double total() const;

    AggregateKind kind_;
    uint64_t numbers_ = 0;  // values that read as numbers
    uint64_t filled_ = 0;   // values that are not empty
    bool allWhole_ = true;
    // The numbers are summed in two parts: those that are 64-bit integers
    // exactly in 128 bits, the others in fractionTotal_. A sum of whole
    // numbers that fits 64 bits shows as an integer.
    __int128 wholeTotal_ = 0;
    ExactSum fractionTotal_;
    double mean_ = 0.0;  // of the second pass
    bool meanKnown_ = false;
    double best_ = 0.0;
    double squares_ = 0.0;
    // The median keeps its numbers (8 bytes each); no other kind keeps any.
    mutable std::vector<double> kept_;
};

}  // namespace spreadsheet::formula
