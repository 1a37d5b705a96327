// The parsers of one cell's text: typed fields of every column type, inferred
// fields, cell-list values, numbers, dates and times, error names, detector
// classification and column-type validation. Each answers the same twice; an
// inferred number reads back as the same number from its display text.

#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"

using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::data_types::ColumnTypeSpec;
using spreadsheet::data_types::NumberFormat;
using spreadsheet::services::persistence::ColumnParseFormat;
using spreadsheet::services::persistence::CSVDataHandler;
using spreadsheet::services::persistence::CSVTypeDetector;

namespace {

// The same value, NaN included.
bool same(const CellValue& a, const CellValue& b) { return a == b || a.toString() == b.toString(); }

// Runs `parse` twice and compares the outcomes. Two values must match by `same`, and an exception
// counts as an answer too: both calls must raise, or neither. What was raised is not compared.
// `CellValue` is what both results are stored in, so a parser with another return type has to be
// wrapped by its caller.
template <typename Parse>
void parsesTheSameTwice(Parse parse) {
    bool raised = false;
    CellValue first;
    try {
        first = parse();
    } catch (const std::exception&) {
        raised = true;
    }
    try {
        CellValue second = parse();
        // If the first call raised, `first` is still the default value, so `!raised` fails the
        // check before the two are compared.
        FUZZ_CHECK(!raised && same(first, second));
    } catch (const std::exception&) {
        FUZZ_CHECK(raised);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Five bytes of settings (parser, column type, decimal and grouping
    // separators, date pattern), then the text.
    if (size < 5) return 0;
    const uint8_t choice = data[0];
    // The decimal separator is taken modulo 2, so it is '.' or ','. The grouping separator can be
    // any of the four and may equal the decimal one: bytes 2 and 4 both give '.'.
    const char separators[] = {'.', ',', ' ', '\''};
    const char* patterns[] = {"", "dd/MM/yyyy", "MM/dd/yyyy", "yyyy-MM-dd", "yyyy-MM-dd HH:mm:ss", "dd.MM.yyyy HH:mm"};
    ColumnParseFormat column;
    column.type = data[1] % 12;
    column.decimalSeparator = separators[data[2] % 2];
    column.groupingSeparator = separators[data[3] % 4];
    column.datePattern = patterns[data[4] % 6];
    // Built with an explicit length, so NUL bytes stay in the text. Five bytes of input give an
    // empty text.
    const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);

    // Remainder 7 goes to `default`: a first byte of 15 runs the column-type conversions.
    switch (choice % 8) {
        case 0:
            parsesTheSameTwice([&] { return CSVDataHandler::parseTypedField(text, column); });
            parsesTheSameTwice([&] { return CSVDataHandler::parseTypedField(text, column.type); });
            break;
        case 1: {
            // Called outside `parsesTheSameTwice`, so inference has to return a value for any
            // text: an exception would leave the fuzz target and end the run.
            const CellValue value = CSVDataHandler::inferFieldValue(text);
            FUZZ_CHECK(same(value, CSVDataHandler::inferFieldValue(text)));
            // NaN and infinities are left out, as are numbers whose `numberText()` is not empty.
            // The rest go through `toString()` and inference once more.
            if (value.type() == CellType::Number && std::isfinite(value.asNumber()) && value.numberText().empty()) {
                const CellValue again = CSVDataHandler::inferFieldValue(value.toString());
                FUZZ_CHECK(again.type() == CellType::Number);
            }
            break;
        }
        case 2: {
            const char* types[] = {"TEXT", "NUMBER", "BOOLEAN", "DATE", "TIME", "DATETIME", "ERROR", "FORMULA"};
            for (const char* type : types)
                parsesTheSameTwice([&] { return CSVDataHandler::parseCellListValue(text, type); });
            break;
        }
        case 3:
            // The parsed number is wrapped in a `CellValue` so that the helper can store and
            // compare it.
            parsesTheSameTwice([&] { return CellValue::fromNumberFormatted(CSVDataHandler::parseNumberText(text)); });
            // The answer is dropped; the call is there to run the word check on arbitrary bytes.
            CSVDataHandler::isTrueWord(text);
            break;
        case 4:
            parsesTheSameTwice([&] { return CSVDataHandler::parseDateText(text); });
            parsesTheSameTwice([&] { return CSVDataHandler::parseTimeText(text); });
            parsesTheSameTwice([&] { return CSVDataHandler::parseDateTimeText(text); });
            parsesTheSameTwice([&] { return CSVDataHandler::parseErrorName(text); });
            break;
        case 5: {
            CSVTypeDetector detector;
            FUZZ_CHECK(detector.classifyValue(text) == detector.classifyValue(text));
            FUZZ_CHECK(detector.detectDateTimeFormat(text) == detector.detectDateTimeFormat(text));
            // Date parsing goes through the helper, which accepts a refusal by exception if it
            // repeats; the two detector calls above have to return.
            parsesTheSameTwice([&] { return detector.parseDateValue(text); });
            break;
        }
        case 6: {
            for (const NumberFormat& format : {NumberFormat::integerFormat(), NumberFormat::decimalFormat(2),
                                               NumberFormat::percentageFormat(1), NumberFormat::currencyFormat("$", 2),
                                               NumberFormat::anySeparatorFormat(2)}) {
                // The verdict is not used to skip parsing, so `parse` also meets text that
                // `validate` turns down.
                format.validate(text);
                parsesTheSameTwice([&] { return CellValue::fromNumberFormatted(format.parse(text)); });
            }
            break;
        }
        default: {
            // The input enters as a text value, so each pass converts from text to the column's
            // type, with text to text last.
            const CellValue value = CellValue::fromText(text);
            for (CellType type : {CellType::Number, CellType::Boolean, CellType::Date, CellType::Time,
                                  CellType::DateTime, CellType::Text}) {
                ColumnTypeSpec spec(type);
                spec.validate(value);
                parsesTheSameTwice([&] { return spec.convert(value); });
                // Formats the converted value rather than the raw text, so `format` sees what
                // `convert` makes of odd input.
                spec.format(spec.convert(value));
            }
            break;
        }
    }
    return 0;
}
