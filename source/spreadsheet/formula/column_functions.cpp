/*
 * Turns columns of doubles into one cell value per row. Prediction, normalisation and z-scores
 * work in two passes: the first gathers a statistic from the finite elements, the second hands
 * each element to mapFinite, which scales it or gives NA. Ranks and distances build their rows
 * themselves, and the percentile is one number copied to all rows. No state outlives a call, so
 * the functions can run in any order.
 */
#include "spreadsheet/formula/column_functions.h"

#include <algorithm>
#include <cmath>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/formula/operand_numbers.h"

namespace spreadsheet::formula {

using core::errors::EngineException;
using core::types::CellValue;
using core::types::ErrorType;

namespace {

// The output of a row without a usable input.
CellValue notAvailable() { return CellValue::error(ErrorType::NA); }

// Every row NA: the answer when no element is finite.
std::vector<CellValue> allNotAvailable(size_t count) { return std::vector<CellValue>(count, notAvailable()); }

// Applies `transform` to the finite elements; the others give NA.
template <typename Transform>
std::vector<CellValue> mapFinite(std::span<const double> values, Transform transform) {
    std::vector<CellValue> out;
    out.reserve(values.size());
    // The transform runs on finite elements alone, so the lambdas passed in need no check of their
    // own. One value is pushed per input, which keeps output and input rows aligned.
    for (double v : values) out.push_back(std::isfinite(v) ? automaticNumber(transform(v)) : notAvailable());
    return out;
}

struct FiniteMean {
    double mean = 0.0;
    size_t count = 0;
};

// The count tells a true mean of 0 from the 0.0 given when nothing was finite; computeZScore tests
// it before dividing by it.
FiniteMean finiteMean(std::span<const double> values) {
    double sum = 0.0;
    size_t count = 0;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        sum += v;
        ++count;
    }
    return {count ? sum / double(count) : 0.0, count};
}

// Orders finite values ascending and puts every non-finite value after them,
// all non-finite values being equivalent: a strict weak order even with NaN.
bool rankBefore(const ValueWithIndex& a, const ValueWithIndex& b) {
    // Two non-finite values each compare false against the other, which makes them equivalent. A
    // plain `<` on NaN would break the ordering that std::stable_sort requires.
    if (!std::isfinite(a.value)) return false;
    return !std::isfinite(b.value) || a.value < b.value;
}

}  // namespace

RegressionResult computeLinearRegression(std::span<const double> x, std::span<const double> y) {
    // Both checks look at the raw lengths and raise. Too few finite pairs is a different case: it
    // returns the all-zero result further down.
    if (x.size() != y.size()) throw EngineException("X and Y arrays must have same length");
    if (x.size() < 2) throw EngineException("Need at least 2 data points for regression");

    std::vector<std::pair<double, double>> pairs;
    pairs.reserve(x.size());
    double sumX = 0.0, sumY = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        // A row counts only as a complete pair, so a gap in y also keeps its x out of the means.
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
        pairs.emplace_back(x[i], y[i]);
        sumX += x[i];
        sumY += y[i];
    }
    RegressionResult result;
    if (pairs.size() < 2) return result;

    const double mx = sumX / double(pairs.size());
    const double my = sumY / double(pairs.size());
    double sxy = 0.0, sxx = 0.0;
    for (const auto& [px, py] : pairs) {
        sxy += (px - mx) * (py - my);
        sxx += (px - mx) * (px - mx);
    }
    // When all x are equal, sxx is 0 and the slope stays 0, which makes the line the flat mean of
    // y. For x = 1, 2, 3 and y = 2, 4, 6: sxy = 4, sxx = 2, slope 2, intercept 4 - 2 * 2 = 0.
    result.slope = sxx != 0.0 ? sxy / sxx : 0.0;
    result.intercept = my - result.slope * mx;

    double ssRes = 0.0, ssTot = 0.0;
    for (const auto& [px, py] : pairs) {
        const double residual = py - (result.slope * px + result.intercept);
        ssRes += residual * residual;
        ssTot += (py - my) * (py - my);
    }
    // With all y equal there is no variation to explain, and the division would be by zero; the
    // answer is then 0.
    result.rSquared = ssTot == 0.0 ? 0.0 : 1.0 - ssRes / ssTot;
    return result;
}

std::vector<CellValue> computePredictLinear(std::span<const double> x, std::span<const double> y) {
    const RegressionResult fit = computeLinearRegression(x, y);
    // Only x decides which rows are NA: a row whose y is missing is left out of the fit but still
    // gets a prediction.
    return mapFinite(x, [&](double v) { return fit.slope * v + fit.intercept; });
}

std::vector<CellValue> computeNormalize(std::span<const double> values) {
    // Starting from the opposite infinities lets the first finite element set both bounds.
    double lo = INFINITY, hi = -INFINITY;
    bool any = false;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        any = true;
    }
    if (!any) return allNotAvailable(values.size());
    const double range = hi - lo;
    // For 2, 4, 6 the range is 4 and the results are 0, 0.5 and 1.
    return mapFinite(values, [&](double v) { return range != 0.0 ? (v - lo) / range : 0.5; });
}

std::vector<CellValue> computeZScore(std::span<const double> values) {
    const FiniteMean m = finiteMean(values);
    if (m.count == 0) return allNotAvailable(values.size());
    double squares = 0.0;
    for (double v : values)
        if (std::isfinite(v)) squares += (v - m.mean) * (v - m.mean);
    // Divides by the count, not by the count less one. For 1 and 3: mean 2, squares 2, deviation
    // 1, scores -1 and 1.
    const double sd = std::sqrt(squares / double(m.count));
    return mapFinite(values, [&](double v) { return sd != 0.0 ? (v - m.mean) / sd : 0.0; });
}

std::vector<CellValue> computePercentile(std::span<const double> values, double p) {
    // Written so that a NaN p fails as well.
    if (!(p >= 0.0 && p <= 1.0)) throw EngineException("Percentile must be between 0 and 1");

    std::vector<double> sorted;
    sorted.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) sorted.push_back(v);
    if (sorted.empty()) return allNotAvailable(values.size());
    std::sort(sorted.begin(), sorted.end());

    const size_t n = sorted.size();
    // The position is fractional, between 0 and n - 1. For 10, 20, 30, 40 and p = 0.25 it is 0.75,
    // so i = 0, f = 0.75 and the result is 0.75 * 20 + 0.25 * 10 = 17.5.
    const double pos = double(n - 1) * p;
    const auto i = static_cast<size_t>(std::floor(pos));
    double percentile = sorted[i];
    // At p = 1 the position is the last element, which has no right-hand neighbour to read.
    if (i + 1 < n) {
        const double f = pos - double(i);
        percentile = f * sorted[i + 1] + (1.0 - f) * sorted[i];
    }
    // Rows whose own element is not finite receive the percentile too.
    return std::vector<CellValue>(values.size(), automaticNumber(percentile));
}

std::vector<CellValue> computeRank(std::span<const double> values) {
    std::vector<ValueWithIndex> order(values.size());
    for (size_t i = 0; i < values.size(); ++i) order[i] = {values[i], i};
    // Stable, so equal values rank in row order on every run.
    std::stable_sort(order.begin(), order.end(), rankBefore);

    std::vector<CellValue> out(values.size());
    for (size_t k = 0; k < order.size(); ++k) {
        const ValueWithIndex& entry = order[k];
        // Writing through the saved index puts ranks back in input order. For 30, NaN, 10, 30 the
        // output is 2, NA, 1, 3. Non-finite values sort last, so they leave no gaps in the ranks.
        out[entry.index] = std::isfinite(entry.value) ? automaticNumber(double(k + 1)) : notAvailable();
    }
    return out;
}

std::vector<CellValue> computeDistance(std::span<const std::vector<double>> columns) {
    if (columns.empty()) return {};
    const size_t rows = columns.front().size();

    std::vector<double> centres;
    centres.reserve(columns.size());
    // Each centre uses all finite elements of its own column, including those in rows that another
    // column makes NA. A column with no finite element gets centre 0, which is never used because
    // all its rows are unusable.
    for (const auto& column : columns) centres.push_back(finiteMean(column).mean);

    std::vector<CellValue> out;
    out.reserve(rows);
    for (size_t row = 0; row < rows; ++row) {
        double sum = 0.0;
        bool usable = true;
        for (size_t c = 0; c < columns.size() && usable; ++c) {
            // A column shorter than the first has no element in this row.
            usable = row < columns[c].size() && std::isfinite(columns[c][row]);
            // For columns {0, 6} and {0, 8} the centres are 3 and 4, so the first row sums 9 + 16
            // = 25 and its distance is 5.
            if (usable) sum += (columns[c][row] - centres[c]) * (columns[c][row] - centres[c]);
        }
        out.push_back(usable ? automaticNumber(std::sqrt(sum)) : notAvailable());
    }
    return out;
}

}  // namespace spreadsheet::formula
