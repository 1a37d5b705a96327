#include "spreadsheet/formula/functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "spreadsheet/formula/operand_numbers.h"

namespace spreadsheet::formula {

using core::types::CellType;
using core::types::CellValue;
using core::types::ErrorType;
using Arguments = std::vector<CellValue>;

namespace {

// The argument numbers of a call, in order, and whether all are whole.
struct NumberList {
    std::vector<double> values;
    bool allWhole = true;
};

NumberList numbersOf(const Arguments& arguments) {
    NumberList list;
    for (const CellValue& argument : arguments) {
        if (auto x = argumentNumber(argument)) {
            list.values.push_back(*x);
            if (!wholeValue(*x)) list.allWhole = false;
        }
    }
    return list;
}

// An integer number when every argument number was whole, else automatic.
CellValue byPrecisionRule(double x, bool allWhole) {
    if (allWhole) {
        if (auto whole = wholeValue(x)) return integerNumber(*whole);
    }
    return automaticNumber(x);
}

CellValue sumOf(const Arguments& arguments) {
    NumberList list = numbersOf(arguments);
    double total = 0.0;
    for (double x : list.values) total += x;
    if (list.allWhole) {
        // Whole numbers add exactly in 64 bits; an overflow keeps the floating sum.
        int64_t exact = 0;
        bool overflow = false;
        for (double x : list.values) overflow = overflow || __builtin_add_overflow(exact, *wholeValue(x), &exact);
        if (!overflow) return integerNumber(exact);
    }
    return automaticNumber(total);
}

CellValue averageOf(const Arguments& arguments) {
    NumberList list = numbersOf(arguments);
    if (list.values.empty()) return CellValue::error(ErrorType::DIV0);
    double total = 0.0;
    for (double x : list.values) total += x;
    return automaticNumber(total / static_cast<double>(list.values.size()));
}

CellValue extremeOf(const Arguments& arguments, bool smallest) {
    NumberList list = numbersOf(arguments);
    if (list.values.empty()) return integerNumber(0);
    double best = smallest ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    for (double x : list.values) best = smallest ? std::min(best, x) : std::max(best, x);
    return byPrecisionRule(best, list.allWhole);
}

CellValue countOf(const Arguments& arguments) {
    int64_t n = std::count_if(arguments.begin(), arguments.end(),
                              [](const CellValue& v) { return v.type() != CellType::Empty; });
    return integerNumber(n);
}

// Sample variance; fewer than two numbers give DIV0.
CellValue varianceOf(const Arguments& arguments) {
    NumberList list = numbersOf(arguments);
    const size_t n = list.values.size();
    if (n < 2) return CellValue::error(ErrorType::DIV0);
    double mean = 0.0;
    for (double x : list.values) mean += x;
    mean /= static_cast<double>(n);
    double squares = 0.0;
    for (double x : list.values) squares += (x - mean) * (x - mean);
    return automaticNumber(squares / static_cast<double>(n - 1));
}

CellValue deviationOf(const Arguments& arguments) {
    CellValue variance = varianceOf(arguments);
    if (variance.isError()) return variance;
    return automaticNumber(std::sqrt(variance.asNumber()));
}

CellValue medianOf(const Arguments& arguments) {
    std::vector<double> values = numbersOf(arguments).values;
    if (values.empty()) return CellValue::error(ErrorType::VALUE);
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1) return automaticNumber(values[n / 2]);
    return automaticNumber((values[n / 2 - 1] + values[n / 2]) / 2.0);
}

// The truth of an IF condition that is not an error.
bool isTrue(const CellValue& condition) {
    switch (condition.type()) {
        case CellType::Empty:
        case CellType::None:
            return false;
        case CellType::Number:
            return condition.asNumber() != 0.0;
        case CellType::Boolean:
            return condition.asBoolean();
        case CellType::Text:
        case CellType::Formula:
            return !condition.toString().empty();
        default:
            return true;
    }
}

CellValue ifOf(const Arguments& arguments) {
    if (arguments.size() != 2 && arguments.size() != 3) return CellValue::error(ErrorType::VALUE);
    const CellValue& condition = arguments[0];
    if (condition.isError()) return condition;
    if (isTrue(condition)) return arguments[1];
    return arguments.size() == 3 ? arguments[2] : CellValue::fromBoolean(false);
}

// Two-column statistics are named but not provided.
CellValue notProvided(const Arguments&) { return CellValue::error(ErrorType::NAME); }

}  // namespace

FunctionLibrary::FunctionLibrary() {
    auto addRange = [this](const char* name, Handler handler) {
        functions.emplace(name, std::move(handler));
        rangeFunctions.insert(name);
    };
    addRange("SUM", sumOf);
    addRange("AVERAGE", averageOf);
    addRange("AVG", averageOf);
    addRange("MIN", [](const Arguments& a) { return extremeOf(a, true); });
    addRange("MAX", [](const Arguments& a) { return extremeOf(a, false); });
    addRange("COUNT", countOf);
    addRange("VARIANCE", varianceOf);
    addRange("VAR", varianceOf);
    addRange("STDEV", deviationOf);
    addRange("STDDEV", deviationOf);
    addRange("MEDIAN", medianOf);
    for (const char* name : {"CORREL", "PEARSON", "SLOPE", "INTERCEPT", "RSQ"}) addRange(name, notProvided);
    functions.emplace("IF", ifOf);
}

bool FunctionLibrary::isRangeFunction(const std::string& name) const { return rangeFunctions.count(name) > 0; }

CellValue FunctionLibrary::call(const std::string& name, const Arguments& arguments) const {
    auto it = functions.find(name);
    if (it == functions.end()) return CellValue::error(ErrorType::NAME);
    return it->second(arguments);
}

}  // namespace spreadsheet::formula
