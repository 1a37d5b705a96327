#pragma once
// Statistics over whole columns that give one value per row: linear
// prediction, min-max normalisation, z-scores, a percentile, ranks and the
// distance of each row from the columns' centre. Inputs hold one number per
// row, NaN where a row has no number; non-finite elements take no part in the
// statistics and their rows give the NA error. Every function is pure.

#include <cstdint>
#include <span>
#include <vector>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::formula {

struct RegressionResult {
    double slope = 0.0;
    double intercept = 0.0;
    double rSquared = 0.0;
};

// One element of the rank computation: its value and its position in the input.
struct ValueWithIndex {
    double value = 0.0;
    uint64_t index = 0;
};

// Least-squares line through the pairs where both x and y are finite (fewer
// than two such pairs: all zero). Raises when the lengths differ or are below 2.
RegressionResult computeLinearRegression(std::span<const double> x, std::span<const double> y);

// slope * x + intercept for each x element of the fitted line; NA where x is not finite.
std::vector<core::types::CellValue> computePredictLinear(std::span<const double> x, std::span<const double> y);

// (v - min) / (max - min); 0.5 for every finite element when all are equal.
std::vector<core::types::CellValue> computeNormalize(std::span<const double> values);

// (v - mean) / population standard deviation; 0 when the deviation is 0.
std::vector<core::types::CellValue> computeZScore(std::span<const double> values);

// The p-th percentile (0 <= p <= 1, else raises) of the finite elements with
// linear interpolation, repeated in every row.
std::vector<core::types::CellValue> computePercentile(std::span<const double> values, double p);

// 1 for the smallest finite element, counting up; equal values take
// consecutive ranks in row order.
std::vector<core::types::CellValue> computeRank(std::span<const double> values);

// Euclidean distance of each row from the mean of each column. The first
// column sets the row count; a row that any column lacks, or holds no finite
// number in, gives NA.
std::vector<core::types::CellValue> computeDistance(std::span<const std::vector<double>> columns);

}  // namespace spreadsheet::formula
