/*
 * Checks the plain records around a cell value: style, metadata and validation rules, storage and
 * configuration defaults, and the types that report results and progress. Equality and hashing are
 * tested together, since records that compare equal must hash alike. Engine exceptions are
 * followed from the throw through tryResult into the error fields, and a failed result raises an
 * exception again when its value is read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "spreadsheet/config.h"
#include "spreadsheet/core/cell.h"
#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/storage/metadata.h"

using namespace spreadsheet::core;
using namespace spreadsheet::core::types;
using namespace spreadsheet::core::errors;

TEST(Records, StyleAndCellDefaults) {
    EXPECT_EQ(Color::fromRGBA(255, 128, 0, 255).toString(), "rgba(255, 128, 0, 255)");
    EXPECT_EQ(Color().toString(), "rgba(0, 0, 0, 255)");
    // Alpha sits in the top byte, so the default colour is opaque black rather than transparent.
    EXPECT_EQ(Color().toArgb(), 0xFF000000u);
    EXPECT_EQ(Color::fromArgb(0xFFFFFFFFu), Color::fromRGBA(255, 255, 255, 255));

    Cell cell = Cell::fromValue(CellValue::fromInteger(3));
    EXPECT_EQ(cell.style.fontFamily, "Arial");
    EXPECT_EQ(cell.style.fontSize, 11.0f);
    EXPECT_EQ(cell.style.textColor, Color::fromRGBA(0, 0, 0, 255));
    EXPECT_EQ(cell.style.backgroundColor, Color::fromRGBA(255, 255, 255, 255));
    EXPECT_EQ(cell.style.horizontalAlign, Alignment::LEFT);
    EXPECT_EQ(cell.style.verticalAlign, Alignment::TOP);

    Cell bold = Cell::createDefault();
    bold.style.bold = true;
    bold.metadata.comment = "note";
    EXPECT_TRUE(bold.isEmpty()) << "only the value decides";
    // Setting the value must leave the bold flag and the comment assigned above untouched.
    bold.setValue(CellValue::fromText("x"));
    EXPECT_TRUE(bold.style.bold);
    EXPECT_EQ(bold.metadata.comment, "note");
    EXPECT_EQ(bold.getValue(), CellValue::fromText("x"));

    EXPECT_EQ(parseAlignmentName("JUSTIFY"), Alignment::JUSTIFY);
    EXPECT_STREQ(alignmentName(Alignment::BOTTOM), "BOTTOM");
}

TEST(Records, EqualityAndHashFollowEveryField) {
    // Default rules have missing (NaN) bounds and still equal each other.
    EXPECT_EQ(ValidationRule(), ValidationRule());
    EXPECT_EQ(ValidationRule().toHash(), ValidationRule().toHash());
    ValidationRule bounded;
    bounded.minValue = 1.0;
    EXPECT_NE(bounded, ValidationRule());
    ValidationRule zero;
    // 0.0 and -0.0 compare equal but differ in their sign bit, so hashing the raw bits would
    // separate two equal rules.
    zero.minValue = 0.0;
    ValidationRule negativeZero;
    negativeZero.minValue = -0.0;
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(zero.toHash(), negativeZero.toHash()) << "equal records hash alike";
    EXPECT_EQ(CellMetadata(), CellMetadata());
    EXPECT_TRUE(CellMetadata().isDefault());
    EXPECT_EQ(Cell(), Cell());

    Cell a = Cell::fromValue(CellValue::fromText("v"));
    Cell b = a;
    b.style.underline = true;  // an otherwise unused flag still counts
    EXPECT_NE(a, b);
    EXPECT_NE(a.toHash(), b.toHash());
    // The parts are folded as (value * 33 + style) * 33 + metadata, which gives the value a weight
    // of 1089. Unsigned arithmetic lets the sum wrap without undefined behaviour.
    EXPECT_EQ(a.toHash(), static_cast<int64_t>(static_cast<uint64_t>(a.value.toHash()) * 1089u +
                                               static_cast<uint64_t>(a.style.toHash()) * 33u +
                                               static_cast<uint64_t>(a.metadata.toHash())));

    EXPECT_EQ(spreadsheet::storage::defaultRowMetadata().height, 20.0f);
    EXPECT_EQ(spreadsheet::storage::ColumnMetadata().width, 100.0f);
    EXPECT_EQ(spreadsheet::storage::TableSettings().maxRows, 1048576u);
}

TEST(Records, DebugLogIsSilentByDefault) {
    testing::internal::CaptureStdout();
    spreadsheet::config::debugLog("hello");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(spreadsheet::config::spreadsheetConfig().debugMode);
    EXPECT_EQ(spreadsheet::config::spreadsheetConfig().pagedModeThreshold, 104857600u);
}

TEST(Results, ErrorTextsAndValues) {
    // A space follows the bracketed code even when the message is empty, hence the trailing blank.
    // Empty details and an empty location leave no brackets or "at" behind.
    EXPECT_EQ(ErrorInfo().toString(), "[None] ");
    EXPECT_EQ((ErrorInfo{ErrorCode::InvalidOperation, "Sheet not found", "", "A1"}).toString(),
              "[InvalidOperation] Sheet not found at A1");
    EXPECT_EQ((ErrorInfo{ErrorCode::IOError, "m", "d", ""}).toString(), "[IOError] m (d)");

    auto ok = Result<int>::ok(4);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.value(), 4);
    EXPECT_FALSE(ok.errorMessage().has_value());

    auto bad = Result<int>::err("nope");
    EXPECT_EQ(bad.error.code, ErrorCode::InvalidOperation);
    EXPECT_EQ(bad.errorMessage().value(), "[InvalidOperation] nope");
    try {
        bad.value();
        FAIL() << "reading a failed result must raise";
    } catch (const EngineException& e) {
        EXPECT_STREQ(e.what(), "Attempt to get value from failed Result: [InvalidOperation] nope");
    }
}

TEST(Results, GuardedCalls) {
    // The exception's own text goes into details, while message holds a general phrase that the
    // optional second argument replaces.
    auto r = tryResult([] { throw EngineException("boom"); });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.code, ErrorCode::InternalError);
    EXPECT_EQ(r.error.message, "Operation failed");
    EXPECT_EQ(r.error.details, "boom");

    auto withContext = tryResult([] { throw CircularReferenceException::create("A1"); }, "Evaluating");
    EXPECT_EQ(withContext.error.message, "Evaluating");
    EXPECT_EQ(withContext.error.details, "Circular reference detected: A1");

    EXPECT_TRUE(tryResult([] {}).success);
    auto value = tryResultValue([] { return std::pair<int, int>{1, 2}; });
    EXPECT_EQ(value.value().second, 2);
    // A std::logic_error is not turned into a failed result; it reaches the caller unchanged.
    EXPECT_THROW(tryResult([] { throw std::logic_error("fatal"); }), std::logic_error);
}

TEST(Results, ProgressArithmetic) {
    OperationProgress p;
    // A total of zero gives 0 instead of a division by zero, and 150 done of 100 is capped at 1.
    EXPECT_EQ(p.fraction(), 0.0f);
    p.total = 100;
    p.done = 150;
    EXPECT_EQ(p.fraction(), 1.0f);

    p.status = 3;
    p.startTime = 10'000'000;
    p.endTime = 40'000'000;
    // Times count 10000 units per millisecond: (40000000 - 10000000) / 10000 = 3000.
    EXPECT_EQ(p.elapsedMs(), 3000);

    p.status = 2;
    p.done = 25;
    p.endTime = 0;
    // 25 of 100 steps took 3000 ms, or 120 ms each, so the remaining 75 need 9000 ms.
    EXPECT_EQ(p.estimatedRemainingMs(p.startTime + 30'000'000), 9000);
    EXPECT_EQ(p.estimatedRemainingMs(p.startTime + 5'000), -1) << "half a millisecond is too early";
    p.status = 1;
    EXPECT_TRUE(p.isActive());
    // Status 1 counts as active but yields no estimate, even with the figures that gave 9000 under
    // status 2.
    EXPECT_EQ(p.estimatedRemainingMs(p.startTime + 30'000'000), -1);
}

TEST(Results, CStringCopies) {
    const char* empty = toCString("");
    // ASSERT leaves the test on a null pointer, because the next line dereferences it.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_STREQ(toCString("abc"), "abc");
}
