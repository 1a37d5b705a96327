/*
 * Checks the column functions against tables of inputs and expected outputs, one output per row. A
 * row whose input is not finite takes no part in the statistic and gives NA in its own place; the
 * percentile differs, as it repeats one number in all rows once a finite value exists. The output
 * tables go through expectOutputs(), which also checks the kind of number returned. Regression
 * coefficients and the error messages have tests of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/formula/column_functions.h"
#include "support/messages.h"

using namespace spreadsheet::formula;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::ErrorType;
using spreadsheet::core::types::NumberPrecision;
using tamborix::test::messageOf;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A short name that lets NA stand among plain numbers in the braces of an Outputs list.
constexpr std::nullopt_t NA = std::nullopt;

using Outputs = std::vector<std::optional<double>>;  // nullopt: the NA error

// Every output must be an automatic number close to the expected value, or NA.
void expectOutputs(const std::vector<CellValue>& actual, const Outputs& expected, const std::string& label) {
    // The sizes must agree before the loop indexes both lists. A failed ASSERT returns from this
    // helper only, so the remaining cases of the table still run.
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
        const CellValue& value = actual[i];
        if (!expected[i]) {
            ASSERT_TRUE(value.isError()) << label << " row " << i;
            EXPECT_EQ(value.asError(), ErrorType::NA) << label << " row " << i;
            continue;
        }
        ASSERT_TRUE(value.isNumber()) << label << " row " << i;
        EXPECT_EQ(value.precision(), NumberPrecision::Auto) << label << " row " << i;
        EXPECT_FALSE(value.isCurrency()) << label;
        EXPECT_EQ(value.decimalPlaces(), -1) << label;
        // The tolerance fits expected values written with five decimals, such as 1.22474 for the
        // square root of 1.5.
        EXPECT_NEAR(value.asNumber(), *expected[i], 1e-4) << label << " row " << i;
    }
}

struct Case {
    std::string label;
    // Holds the call instead of its result, so the function runs in the loop, next to the check
    // that names its label.
    std::function<std::vector<CellValue>()> run;
    Outputs expected;
};

// The inner lists are columns, not rows. Each row's result is its Euclidean distance from the
// column means: for {0, 2, 4} and {0, NaN, 2} the means are 2 and 1, so the first row gives sqrt(4
// + 1) = 2.23607.
std::vector<CellValue> distance(std::vector<std::vector<double>> columns) { return computeDistance(columns); }

}  // namespace

TEST(ColumnFunctions, InputsAndOutputs) {
    using V = std::vector<double>;
    std::vector<double> alternating;  // 1, NaN, 1, NaN, ...: twenty equal values among gaps
    Outputs alternatingRanks;
    for (int i = 0; i < 40; ++i) {
        alternating.push_back(i % 2 ? kNaN : 1.0);
        // Equal values get successive ranks in row order, so the ones in rows 0, 2 and 38 rank 1,
        // 2 and 20.
        alternatingRanks.push_back(i % 2 ? NA : std::optional<double>(i / 2 + 1));
    }

    // The percentile interpolates between sorted values: 0.25 of {10, 20, 30, 40} is at position
    // 0.25 * 3 = 0.75, which gives 10 + 0.75 * 10 = 17.5. The z-score divides by the population
    // deviation: for {1, 2, 3} the variance is 2/3, so the ends are 1 / 0.81650 = 1.22474 away
    // from the mean.
    const std::vector<Case> cases = {
        {"predict exact line", [] { return computePredictLinear(V{1, 2, 3}, V{2, 4, 6}); }, {2, 4, 6}},
        // The NaN row is left out of the fit: with y = 100 in the fit the line would move.
        {"predict NaN x", [] { return computePredictLinear(V{1, kNaN, 3}, V{2, 100, 6}); }, {2, NA, 6}},
        {"predict infinite x", [] { return computePredictLinear(V{1, 2, kInf, 3}, V{2, 4, 1, 6}); }, {2, 4, NA, 6}},
        {"predict all x equal", [] { return computePredictLinear(V{2, 2, 2}, V{1, 2, 6}); }, {3, 3, 3}},
        {"predict one usable pair", [] { return computePredictLinear(V{1, kNaN, 3}, V{5, 6, kNaN}); }, {0, NA, 0}},
        {"normalize equal", [] { return computeNormalize(V{5, 5, 5}); }, {0.5, 0.5, 0.5}},
        {"normalize spread", [] { return computeNormalize(V{0, 5, 10}); }, {0, 0.5, 1}},
        {"normalize non-finite", [] { return computeNormalize(V{0, kNaN, 10, -kInf, 2.5}); }, {0, NA, 1, NA, 0.25}},
        {"normalize empty", [] { return computeNormalize(V{}); }, {}},
        {"normalize all NaN", [] { return computeNormalize(V{kNaN, kNaN}); }, {NA, NA}},
        {"zscore", [] { return computeZScore(V{1, 2, 3}); }, {-1.22474, 0, 1.22474}},
        {"zscore non-finite", [] { return computeZScore(V{1, kInf, 3, kNaN}); }, {-1, NA, 1, NA}},
        {"zscore no spread", [] { return computeZScore(V{4, 4}); }, {0, 0}},
        {"zscore empty", [] { return computeZScore(V{}); }, {}},
        {"zscore all NaN", [] { return computeZScore(V{kNaN}); }, {NA}},
        {"percentile median", [] { return computePercentile(V{1, 2, 3, 4}, 0.5); }, {2.5, 2.5, 2.5, 2.5}},
        {"percentile unsorted", [] { return computePercentile(V{40, 10, 30, 20}, 0.25); }, {17.5, 17.5, 17.5, 17.5}},
        {"percentile ends", [] { return computePercentile(V{3, 9, kInf, 1}, 1.0); }, {9, 9, 9, 9}},
        {"percentile lone value", [] { return computePercentile(V{kNaN, 7, kNaN}, 0.3); }, {7, 7, 7}},
        {"percentile empty", [] { return computePercentile(V{}, 0.5); }, {}},
        {"percentile all NaN", [] { return computePercentile(V{kNaN, kNaN}, 0.5); }, {NA, NA}},
        {"rank", [] { return computeRank(V{30, 10, 20}); }, {3, 1, 2}},
        {"rank NaN row", [] { return computeRank(V{30, kNaN, 10}); }, {2, NA, 1}},
        {"rank infinities", [] { return computeRank(V{kInf, 1, -kInf, kNaN, 2}); }, {NA, 1, NA, NA, 2}},
        {"rank ties in row order", [] { return computeRank(V{5, 1, 5, 5}); }, {2, 1, 3, 4}},
        {"rank many ties among gaps", [&] { return computeRank(alternating); }, alternatingRanks},
        {"rank empty", [] { return computeRank(V{}); }, {}},
        {"distance", [] { return distance({{0, 2}, {0, 2}}); }, {1.41421, 1.41421}},
        {"distance NaN in one column", [] { return distance({{0, 2, 4}, {0, kNaN, 2}}); }, {2.23607, NA, 2.23607}},
        // Row 2 exists only in the first column; the centre of the second is 1.
        {"distance shorter column", [] { return distance({{0, 2, 4}, {0, 2}}); }, {2.23607, 1, NA}},
        {"distance no columns", [] { return distance({}); }, {}},
    };
    for (const Case& c : cases) expectOutputs(c.run(), c.expected, c.label);
}

TEST(ColumnFunctions, RegressionFit) {
    using V = std::vector<double>;
    struct Fit {
        std::string label;
        V x, y;
        // In the order slope, intercept, R squared. For the imperfect line both means are 2, the
        // products of the deviations sum to 1 and the squares of each variable to 2: slope 1/2,
        // intercept 2 - 0.5 * 2 = 1, R squared 1 / (2 * 2) = 0.25. Without spread in x the line is
        // flat at the mean of y, and with fewer than two usable pairs all three are 0.
        RegressionResult expected;
    } fits[] = {
        {"exact line", {1, 2, 3}, {2, 4, 6}, {2, 0, 1}},
        {"imperfect line", {1, 2, 3}, {1, 3, 2}, {0.5, 1, 0.25}},
        {"no x spread", {2, 2, 2}, {1, 2, 6}, {0, 3, 0}},
        {"no y spread", {1, 2, 3}, {4, 4, 4}, {0, 4, 0}},
        {"one usable pair", {1, kNaN, 3}, {5, 6, kNaN}, {0, 0, 0}},
    };
    for (const Fit& f : fits) {
        RegressionResult r = computeLinearRegression(f.x, f.y);
        EXPECT_NEAR(r.slope, f.expected.slope, 1e-12) << f.label;
        EXPECT_NEAR(r.intercept, f.expected.intercept, 1e-12) << f.label;
        EXPECT_NEAR(r.rSquared, f.expected.rSquared, 1e-12) << f.label;
    }
}

TEST(ColumnFunctions, Messages) {
    using V = std::vector<double>;
    EXPECT_EQ(messageOf([] { computeLinearRegression(V{1, 2}, V{1, 2, 3}); }),
              "X and Y arrays must have same length");
    EXPECT_EQ(messageOf([] { computePredictLinear(V{1, 2, 3}, V{1}); }), "X and Y arrays must have same length");
    // The minimum applies to the rows handed in, not to the usable ones: three rows with a single
    // usable pair raise nothing and give a zero fit in the tests above.
    EXPECT_EQ(messageOf([] { computePredictLinear(V{1}, V{2}); }), "Need at least 2 data points for regression");
    EXPECT_EQ(messageOf([] { computeLinearRegression(V{}, V{}); }), "Need at least 2 data points for regression");
    // NaN belongs here because it compares false with both limits, so a test for "below 0 or above
    // 1" alone would let it pass.
    for (double p : {1.5, -0.5, kNaN}) {
        EXPECT_EQ(messageOf([&] { computePercentile(V{1, 2}, p); }), "Percentile must be between 0 and 1") << p;
        // The fraction is checked before the data: an empty column with a valid fraction gives an
        // empty result, with an invalid one the message.
        EXPECT_EQ(messageOf([&] { computePercentile(V{}, p); }), "Percentile must be between 0 and 1") << p;
    }
}
