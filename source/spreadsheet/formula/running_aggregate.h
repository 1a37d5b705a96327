#pragma once
// The statistical functions of formulas computed over a stream of values,
// one value at a time, so that a column of any length is aggregated without
// being gathered into a list first. The results are those of the function
// library over the same values in the same order (the library computes its
// statistics through this class).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"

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

    AggregateKind kind_;
    uint64_t numbers_ = 0;  // values that read as numbers
    uint64_t filled_ = 0;   // values that are not empty
    bool allWhole_ = true;
    double total_ = 0.0;
    // The exact total while every number is whole and the sum fits 64 bits.
    int64_t exactTotal_ = 0;
    bool exactOverflow_ = false;
    double best_ = 0.0;
    double squares_ = 0.0;
    // The median keeps its numbers (8 bytes each); no other kind keeps any.
    mutable std::vector<double> kept_;
};

}  // namespace spreadsheet::formula
