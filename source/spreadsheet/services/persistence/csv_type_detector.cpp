// CSVTypeDetector: sampling a file, classifying values and columns, date
// patterns and number formats. The header decision is in
// csv_header_detection.cpp.

#include "spreadsheet/services/persistence/csv_type_detector.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <span>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/csv_detector_support.h"
#include "spreadsheet/services/persistence/csv_scanner.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::persistence {

using core::types::Date;

DetectorPattern::DetectorPattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    if (!code_) throw core::errors::EngineException(std::string("Bad detector pattern: ") + pattern);
    // Compiled to machine code where the library can: the patterns run on
    // every sampled value. Where it cannot, matching reads the pattern as is.
    compiledToCode_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

DetectorPattern::~DetectorPattern() { pcre2_code_free(code_); }

bool DetectorPattern::matches(std::string_view text) const {
    // One block of match data for each thread serves every pattern: only
    // whether a pattern matches is read, never what it caught. Without the
    // block (no memory for it), nothing matches.
    struct MatchData {
        pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
        ~MatchData() { pcre2_match_data_free(data); }
    };
    static thread_local const MatchData block;
    if (!block.data) return false;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    return (compiledToCode_ ? pcre2_jit_match(code_, subject, text.size(), 0, 0, block.data, nullptr)
                            : pcre2_match(code_, subject, text.size(), 0, 0, block.data, nullptr)) >= 0;
}

namespace {

using Patterns = std::vector<std::unique_ptr<DetectorPattern>>;

Patterns compileAll(std::initializer_list<const char*> patterns) {
    Patterns out;
    for (const char* p : patterns) out.push_back(std::make_unique<DetectorPattern>(p));
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Two numbers of a d?d[/-.]d?d[/-.]... date: which order they can only be in.
// 1 day first (first above 12), -1 month first (second above 12), 0 unknown.
int dayMonthEvidence(std::string_view text) {
    size_t i = 0;
    int first = 0, second = 0, digits = 0;
    while (i < text.size() && isDigit(text[i]) && digits < 3) first = first * 10 + (text[i++] - '0'), ++digits;
    if (digits == 0 || digits > 2 || i >= text.size() || (text[i] != '/' && text[i] != '-' && text[i] != '.'))
        return 0;
    ++i;
    digits = 0;
    while (i < text.size() && isDigit(text[i]) && digits < 3) second = second * 10 + (text[i++] - '0'), ++digits;
    if (digits == 0 || digits > 2) return 0;
    if (first > 12 && second <= 12) return 1;
    if (second > 12 && first <= 12) return -1;
    return 0;
}

// The day-first or month-first form of a slash or dash pattern that puts
// day and month in the other order; empty when there is none.
std::string swappedDayMonth(const std::string& pattern) {
    static const std::map<std::string, std::string> swaps = {
        {"MM/dd/yyyy", "dd/MM/yyyy"}, {"dd/MM/yyyy", "MM/dd/yyyy"}, {"M/d/yyyy", "d/M/yyyy"},
        {"MM-dd-yyyy", "dd-MM-yyyy"}, {"dd-MM-yyyy", "MM-dd-yyyy"}, {"M-d-yyyy", "d-M-yyyy"},
        {"M/d/yy", "d/M/yy"},         {"M-d-yy", "d-M-yy"},         {"M/d/yyyy H:mm:ss", "d/M/yyyy H:mm:ss"},
        {"M-d-yyyy H:mm:ss", "d-M-yyyy H:mm:ss"}, {"M/d/yyyy H:mm", "d/M/yyyy H:mm"},
        {"M-d-yyyy H:mm", "d-M-yyyy H:mm"}};
    auto it = swaps.find(pattern);
    return it == swaps.end() ? std::string() : it->second;
}

// Whether the text has a number's shape: an optional minus, digits, commas
// and points, then an optional exponent; as a pattern,
// ^-?[\d,.]+([eE][+-]?\d+)?$, which also takes one final line feed.
bool hasNumberShape(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    size_t i = text.starts_with('-') ? 1 : 0;
    const size_t body = i;
    while (i < text.size() && (isDigit(text[i]) || text[i] == ',' || text[i] == '.')) ++i;
    if (i == body) return false;
    if (i == text.size()) return true;
    if (text[i] != 'e' && text[i] != 'E') return false;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digits = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i > digits && i == text.size();
}

// Room made at once for the sampled records' bytes and for their fields: a
// small file's sample fits in one allocation each, a large one grows as usual.
constexpr uint64_t kSampleRoom = uint64_t{1} << 16;
constexpr size_t kFieldRoom = size_t{1} << 14;

bool isDayFirst(const std::string& pattern) { return !pattern.empty() && pattern[0] == 'd'; }

// How the import reads a column of the given type, pattern and number format.
ColumnParseFormat parseFormatOf(int32_t type, const std::string& pattern, const DetectedNumberFormat* number) {
    ColumnParseFormat column;
    column.type = type;
    if (number) {
        column.decimalSeparator = number->decimalSeparator.empty() ? '.' : number->decimalSeparator[0];
        column.groupingSeparator = number->thousandsSeparator.empty() ? 0 : number->thousandsSeparator[0];
        if (column.groupingSeparator == column.decimalSeparator) column.groupingSeparator = 0;
        column.decimalPlaces = number->decimalPlaces;
    }
    column.datePattern = pattern;
    return column;
}

}  // namespace

std::vector<ColumnParseFormat> TypeDetectionResult::columnParseFormats() const {
    std::vector<ColumnParseFormat> columns(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        columns[i] = parseFormatOf(types[i], i < dateFormats.size() ? dateFormats[i] : std::string(),
                                   i < numberFormats.size() ? &numberFormats[i] : nullptr);
    }
    return columns;
}

const DetectorPatterns& DetectorPatterns::shared() {
    static const DetectorPatterns* const patterns = [] {
        auto* made = new DetectorPatterns();
        DetectorPatterns& p = *made;
        p.dates = compileAll({R"(^\d{4}-\d{2}-\d{2}$)", R"(^\d{4}/\d{2}/\d{2}$)", R"(^\d{1,2}/\d{1,2}/\d{4}$)",
                              R"(^\d{1,2}-\d{1,2}-\d{4}$)", R"(^\d{1,2}\.\d{1,2}\.\d{4}$)",
                              R"(^\d{1,2}\s+[A-Za-z]{3,9}\s+\d{4}$)", R"(^[A-Za-z]{3,9}\s+\d{1,2},?\s+\d{4}$)"});
        p.dateTimes = compileAll({R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$)",
                                  R"(^\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2}$)",
                                  R"(^\d{4}/\d{2}/\d{2}\s+\d{2}:\d{2}:\d{2}$)",
                                  R"(^\d{1,2}/\d{1,2}/\d{4}\s+\d{1,2}:\d{2}:\d{2}$)",
                                  R"(^\d{1,2}-\d{1,2}-\d{4}\s+\d{1,2}:\d{2}:\d{2}$)",
                                  R"(^\d{1,2}/\d{1,2}/\d{4}\s+\d{1,2}:\d{2}$)",
                                  R"(^\d{1,2}-\d{1,2}-\d{4}\s+\d{1,2}:\d{2}$)",
                                  R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}$)",
                                  R"(^\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2}\.\d{3}$)"});
        p.times = compileAll({R"(^\d{2}:\d{2}:\d{2}$)", R"(^\d{2}:\d{2}$)", R"(^\d{1,2}:\d{2}\s*[AaPp][Mm]$)",
                              R"(^\d{1,2}:\d{2}:\d{2}\s*[AaPp][Mm]$)"});
        p.dateLikes = compileAll({R"(^\d{4}[-/\.]\d{1,2}[-/\.]\d{1,2}$)", R"(^\d{1,2}[-/\.]\d{1,2}[-/\.]\d{4}$)",
                                  R"(^\d{1,2}[-/\.]\d{1,2}[-/\.]\d{2}$)"});
        auto add = [](auto& list, const char* pattern, const char* format) {
            list.emplace_back(std::make_unique<DetectorPattern>(pattern), format);
        };
        add(p.dateTimePrefixes, R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})", "yyyy-MM-ddTHH:mm:ss");
        add(p.dateTimePrefixes, R"(^\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2})", "yyyy-MM-dd HH:mm:ss");
        add(p.dateTimePrefixes, R"(^\d{4}/\d{2}/\d{2}\s+\d{2}:\d{2}:\d{2})", "yyyy/MM/dd HH:mm:ss");
        add(p.dateTimePrefixes, R"(^\d{1,2}/\d{1,2}/\d{4}\s+\d{1,2}:\d{2}:\d{2})", "M/d/yyyy H:mm:ss");
        add(p.dateTimePrefixes, R"(^\d{1,2}-\d{1,2}-\d{4}\s+\d{1,2}:\d{2}:\d{2})", "M-d-yyyy H:mm:ss");
        add(p.dateTimePrefixes, R"(^\d{1,2}/\d{1,2}/\d{4}\s+\d{1,2}:\d{2})", "M/d/yyyy H:mm");
        add(p.dateTimePrefixes, R"(^\d{1,2}-\d{1,2}-\d{4}\s+\d{1,2}:\d{2})", "M-d-yyyy H:mm");
        // Whole-text date patterns in the order they are tried; the two-digit
        // slash and dash forms (steps between) are decided by their numbers.
        add(p.wholeDates, R"(^\d{4}-\d{2}-\d{2}$)", "yyyy-MM-dd");
        add(p.wholeDates, R"(^\d{4}/\d{2}/\d{2}$)", "yyyy/MM/dd");
        add(p.wholeDates, R"(^\d{4}\.\d{2}\.\d{2}$)", "yyyy.MM.dd");
        add(p.wholeDates, R"(^\d{8}$)", "yyyyMMdd");
        add(p.wholeDates, R"(^\d{2}/\d{2}/\d{4}$)", "");
        add(p.wholeDates, R"(^\d{2}-\d{2}-\d{4}$)", "");
        add(p.wholeDates, R"(^\d{2}\.\d{2}\.\d{4}$)", "dd.MM.yyyy");
        add(p.wholeDates, R"(^\d{1,2}/\d{1,2}/\d{4}$)", "M/d/yyyy");
        add(p.wholeDates, R"(^\d{1,2}-\d{1,2}-\d{4}$)", "M-d-yyyy");
        add(p.wholeDates, R"(^\d{1,2}\.\d{1,2}\.\d{4}$)", "d.M.yyyy");
        add(p.wholeDates, R"(^\d{1,2}/\d{1,2}/\d{2}$)", "M/d/yy");
        add(p.wholeDates, R"(^\d{1,2}-\d{1,2}-\d{2}$)", "M-d-yy");
        add(p.wholeDates, R"(^\d{1,2}\.\d{1,2}\.\d{2}$)", "d.M.yy");
        add(p.wholeDates, R"(^\d{4}/\d{1,2}/\d{1,2}$)", "yyyy/M/d");
        add(p.wholeDates, R"(^\d{4}-\d{1,2}-\d{1,2}$)", "yyyy-M-d");
        // The time shapes that classify as Time, each with the pattern it is read and shown by.
        add(p.timeFormats, R"(^\d{2}:\d{2}:\d{2}$)", "HH:mm:ss");
        add(p.timeFormats, R"(^\d{2}:\d{2}$)", "HH:mm");
        add(p.timeFormats, R"(^\d{1,2}:\d{2}\s*[AaPp][Mm]$)", "h:mm tt");
        add(p.timeFormats, R"(^\d{1,2}:\d{2}:\d{2}\s*[AaPp][Mm]$)", "h:mm:ss tt");
        return made;
    }();
    return *patterns;
}

CSVTypeDetector::CSVTypeDetector() : patterns_(DetectorPatterns::shared()) {}

CSVTypeDetector::~CSVTypeDetector() = default;

bool CSVTypeDetector::matchesAny(const Patterns& patterns, std::string_view text) const {
    for (const auto& pattern : patterns)
        if (pattern->matches(text)) return true;
    return false;
}

std::vector<std::string> CSVTypeDetector::splitLine(std::string_view line, char delimiter) {
    std::vector<std::string> fields = splitRecord(line, delimiter);
    for (std::string& field : fields) field = std::string(detector::trim(field));
    return fields;
}

TypeDetectionResult CSVTypeDetector::detectTypes(const std::string& path, char delimiter, size_t sampleSize) {
    TypeDetectionResult result;
    const size_t n = std::max<size_t>(sampleSize, 10);
    // The sampled records, trimmed, kept one after another in one text.
    std::string sample;
    std::vector<std::pair<size_t, size_t>> spans;  // where each one starts in `sample`, and its size
    spans.reserve(n + 1);
    try {
        CsvRecordReader reader(path, delimiter);
        sample.reserve(static_cast<size_t>(std::min<uint64_t>(reader.fileSize(), kSampleRoom)));
        std::string_view record;
        while (spans.size() < n + 1 && reader.next(record)) {
            std::string_view trimmed = detector::trim(record);
            if (trimmed.empty()) continue;
            spans.emplace_back(sample.size(), trimmed.size());
            sample.append(trimmed);
        }
    } catch (const std::exception& e) {
        result.messages.push_back(std::string("Failed to read CSV file: ") + e.what());
        std::fprintf(stderr, "[CSVTypeDetector] ERROR: %s\n", e.what());
        return result;
    }
    if (spans.size() < 2) {
        result.messages.push_back("CSV file has less than 2 rows, cannot determine types");
        return result;
    }
    std::vector<std::string_view> lines;
    lines.reserve(spans.size());
    for (const auto& [at, size] : spans) lines.emplace_back(sample.data() + at, size);

    // Fields of each line as trimmed views, at most as many as the sheet has
    // columns (a line of millions of delimiters costs no more). A view points
    // into its line, or into the line's unquoted copy when the line holds
    // quotes: neither moves once made, so no field is copied.
    std::vector<std::string> unquoted(lines.size());
    std::vector<std::string_view> fields;        // every line's fields, line after line
    std::vector<size_t> rowStart(lines.size() + 1);  // where each line's fields start in `fields`
    std::vector<std::string_view> views;
    for (size_t i = 0; i < lines.size(); ++i) {
        splitRecordViews(lines[i], delimiter, views, unquoted[i], storage::Sheet::kMaxColumns);
        // Most lines are as wide as the first: room for them all at once.
        if (i == 0) fields.reserve(std::min(views.size() * lines.size(), kFieldRoom));
        for (std::string_view view : views) fields.push_back(detector::trim(view));
        rowStart[i + 1] = fields.size();
    }
    auto row = [&](size_t i) {
        return std::span<const std::string_view>(fields.data() + rowStart[i], rowStart[i + 1] - rowStart[i]);
    };
    // A line's real field count.
    auto widthOf = [&](size_t i) {
        const size_t width = row(i).size();
        return width < storage::Sheet::kMaxColumns ? width : countFields(lines[i], delimiter);
    };

    // Rows of the first line's width among the first 11 decide the header.
    const std::span<const std::string_view> first = row(0);
    const size_t firstWidth = widthOf(0);
    const size_t columnCount = first.size();
    std::vector<std::span<const std::string_view>> validRows;
    validRows.reserve(std::min<size_t>(lines.size(), 11));
    for (size_t i = 0; i < std::min<size_t>(lines.size(), 11); ++i) {
        if (i == 0 || widthOf(i) == firstWidth) validRows.push_back(row(i));
    }
    if (validRows.size() < 2) {
        result.messages.push_back("CSV file has less than 2 valid rows");
        return result;
    }
    if (firstWidth > columnCount) result.messages.push_back(CSVDataHandler::columnsNotImportedMessage(firstWidth));

    result.hasHeader = detectHeader(validRows);
    result.headers.reserve(columnCount);
    for (size_t c = 0; c < columnCount; ++c)
        result.headers.push_back(result.hasHeader ? std::string(first[c]) : "Column" + std::to_string(c + 1));

    // Each column's texts in the data rows, padded or cut to the first line's width.
    const size_t from = result.hasHeader ? 1 : 0;
    const size_t to = std::min(lines.size(), from + n);
    std::vector<std::string_view> column;
    column.reserve(to - from);
    result.types.reserve(columnCount);
    result.dateFormats.reserve(columnCount);
    result.numberFormats.reserve(columnCount);
    for (size_t c = 0; c < columnCount; ++c) {
        column.clear();
        for (size_t i = from; i < to; ++i) {
            const std::span<const std::string_view> fieldsOfLine = row(i);
            column.push_back(c < fieldsOfLine.size() ? fieldsOfLine[c] : std::string_view());
        }
        ColumnAnalysis analysis = analyzeColumn(column);
        if (analysis.type == 0) {
            analysis.type = 2;
            result.messages.push_back("Column " + std::to_string(c + 1) + " (" + result.headers[c] +
                                      "): Could not determine type, defaulting to Text");
        }
        result.types.push_back(analysis.type);
        result.dateFormats.push_back(analysis.datePattern);
        result.numberFormats.push_back(analysis.numberFormat);
    }
    return result;
}

CSVTypeDetector::ColumnAnalysis CSVTypeDetector::analyzeColumn(const std::vector<std::string_view>& texts) {
    ColumnAnalysis analysis;
    constexpr int32_t kKinds = 12;  // every cell type code; others count as Text
    size_t kindCounts[kKinds] = {};
    std::map<int32_t, std::map<std::string, size_t>> patternCounts;  // by kind
    size_t nonEmpty = 0, numbers = 0, grouped = 0;
    int dayFirst = 0, monthFirst = 0;
    bool separatorsSet = false;
    // Numbers that only one decimal mark can read ("1,5" only a comma, "1.5"
    // only a point; "1,500" either), and what the comma reading sees.
    size_t commaOnly = 0, pointOnly = 0, commaGrouped = 0;
    int32_t commaDecimals = 0;
    std::vector<std::string_view> values;
    values.reserve(texts.size());
    std::string scratch;  // a number's text without its signs, when it has some
    for (std::string_view raw : texts) {
        std::string_view text = detector::trim(raw);
        if (text.empty()) continue;
        ++nonEmpty;
        values.push_back(text);
        int32_t kind = classifyValue(text);
        if (kind < 0 || kind >= kKinds) kind = 2;
        ++kindCounts[kind];
        if (kind == 5 || kind == 7) {
            std::string pattern = detectDateTimeFormat(text);
            if (!pattern.empty()) ++patternCounts[kind][pattern];
            int evidence = dayMonthEvidence(text);
            dayFirst += evidence > 0;
            monthFirst += evidence < 0;
        } else if (kind == 6) {
            for (const auto& [shape, format] : patterns_.timeFormats) {
                if (shape->matches(text)) {
                    ++patternCounts[kind][format];
                    break;
                }
            }
        } else if (kind == 3) {
            ++numbers;
            DetectedNumberFormat format = valueNumberFormat(text);
            if (format.hasThousandsSeparator) {
                ++grouped;
                if (!separatorsSet) {
                    analysis.numberFormat.thousandsSeparator = format.thousandsSeparator;
                    analysis.numberFormat.decimalSeparator = format.decimalSeparator;
                    separatorsSet = true;
                }
            }
            analysis.numberFormat.decimalPlaces = std::max(analysis.numberFormat.decimalPlaces, format.decimalPlaces);
            const std::string_view plain = detector::stripCurrency(text, true, scratch);
            bool byPoint = matchesGroupedNumber(plain, ',', '.', true);
            bool byComma = matchesGroupedNumber(plain, '.', ',', true);
            commaOnly += byComma && !byPoint;
            pointOnly += byPoint && !byComma;
            if (byComma) {
                commaGrouped += plain.find('.') != std::string_view::npos;
                size_t comma = plain.rfind(',');
                if (comma != std::string_view::npos) {
                    size_t digits = 0;
                    while (comma + 1 + digits < plain.size() && isDigit(plain[comma + 1 + digits])) ++digits;
                    commaDecimals = std::max(commaDecimals, static_cast<int32_t>(digits));
                }
            }
        }
    }
    if (nonEmpty == 0) return analysis;

    // Ties go to the lower type code.
    int32_t best = 0;
    size_t bestCount = 0;
    for (int32_t kind = 0; kind < kKinds; ++kind) {
        if (kindCounts[kind] > bestCount) best = kind, bestCount = kindCounts[kind];
    }
    const double needed = 0.8 * static_cast<double>(nonEmpty);
    analysis.type = needed > static_cast<double>(bestCount) ? 2 : best;

    if (analysis.type >= 5 && analysis.type <= 7) {
        size_t bestPatternCount = 0;
        for (const auto& [pattern, count] : patternCounts[analysis.type]) {
            if (count > bestPatternCount) analysis.datePattern = pattern, bestPatternCount = count;
        }
        // A day-month order that only some values can show (a day above 12)
        // decides the column, so all its values are read the same way.
        std::string swapped = swappedDayMonth(analysis.datePattern);
        if (!swapped.empty()) {
            bool wantDayFirst = dayFirst > 0 && monthFirst == 0;
            bool wantMonthFirst = monthFirst > 0 && dayFirst == 0;
            if ((wantDayFirst && !isDayFirst(analysis.datePattern)) ||
                (wantMonthFirst && isDayFirst(analysis.datePattern)))
                analysis.datePattern = swapped;
        }
    }
    if (analysis.type == 3) {
        analysis.numberFormat.hasThousandsSeparator = grouped > numbers / 2;
        // Values that only a decimal comma reads, and none that only a point
        // reads: the whole column has a decimal comma ("1,500" among "1,5"
        // and "2,75" is one and a half).
        if (commaOnly > 0 && pointOnly == 0) {
            analysis.numberFormat.decimalSeparator = ",";
            analysis.numberFormat.thousandsSeparator = ".";
            analysis.numberFormat.locale = data_types::NumberLocale::CommaDecimal;
            analysis.numberFormat.hasThousandsSeparator = commaGrouped > numbers / 2;
            analysis.numberFormat.decimalPlaces = commaDecimals;
        }
    }

    // A column is typed only when the import's reading of that type takes its
    // values: "Jan 1 2000" classifies as a date but no date pattern reads it.
    if (analysis.type >= 3 && analysis.type <= 7) {
        ColumnParseFormat reading = parseFormatOf(analysis.type, analysis.datePattern, &analysis.numberFormat);
        size_t read = 0;
        for (std::string_view text : values)
            read += static_cast<int32_t>(CSVDataHandler::parseTypedField(text, reading).type()) == analysis.type;
        if (needed > static_cast<double>(read)) {
            analysis.type = 2;
            analysis.datePattern.clear();
            analysis.numberFormat = DetectedNumberFormat();
        }
    }
    return analysis;
}

int32_t CSVTypeDetector::classifyValue(std::string_view raw) {
    std::string_view text = detector::trim(raw);
    if (text.empty()) return 0;
    static constexpr WordSet yesOrNo{"true", "false", "yes", "no", "y", "n", "on", "off"};
    if (yesOrNo.contains(text)) return 4;
    if (isNumericValue(text)) return 3;
    const detector::ShapeGate gate(text);
    if (gate.mayBeClock() && matchesAny(patterns_.dateTimes, text)) return 7;
    if (gate.mayBeDate() && matchesAny(patterns_.dates, text)) return 5;
    if (gate.mayBeClock() && matchesAny(patterns_.times, text)) return 6;
    return 2;
}

bool CSVTypeDetector::isNumericValue(std::string_view raw) {
    const std::string_view trimmed = detector::trim(raw);
    if (!detector::mayOpenNumber(detector::currencySigns(true).skipLeading(trimmed, false))) return false;
    std::string scratch;
    const std::string_view text = detector::stripCurrency(trimmed, true, scratch);
    if (!hasNumberShape(text)) return false;
    size_t dots = std::count(text.begin(), text.end(), '.');
    size_t commas = std::count(text.begin(), text.end(), ',');
    if ((dots == 0) == (commas == 0)) return true;  // neither, or both
    size_t count = dots ? dots : commas;
    // The one separator more than once: digit grouping, read as the number
    // parser reads it (groups of exactly three digits after the first), so
    // that "01.01.2012" goes on to the date patterns.
    if (count >= 2) return dots ? matchesGroupedNumber(text, '.', ',', true) : matchesGroupedNumber(text, ',', '.', true);
    // One separator: a decimal one when 1 to 10 characters follow it, or
    // when more digits follow and a double still keeps every one of them (at
    // most 17 significant digits), as files of measurements and the writer's
    // own shortest forms carry them.
    const size_t separator = text.find(dots ? '.' : ',');
    const size_t after = text.size() - separator - 1;
    if (after >= 1 && after <= 10) return true;
    const size_t exponent = text.find_first_of("eE");
    const size_t end = exponent == std::string_view::npos ? text.size() : exponent;
    if (end <= separator + 1) return false;
    size_t significant = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9' || (significant == 0 && text[i] == '0')) continue;
        ++significant;
    }
    return significant <= 17;
}

DetectedNumberFormat CSVTypeDetector::valueNumberFormat(std::string_view raw) {
    DetectedNumberFormat format;
    format.locale = data_types::NumberLocale::AnyDecimal;
    std::string scratch;
    const std::string_view text = detector::trim(detector::stripCurrency(detector::trim(raw), false, scratch));
    size_t lastDot = text.rfind('.'), lastComma = text.rfind(',');
    bool hasDot = lastDot != std::string_view::npos, hasComma = lastComma != std::string_view::npos;
    if (hasDot && hasComma) {
        format.hasThousandsSeparator = true;
        if (lastComma > lastDot) {
            format.thousandsSeparator = ".";
            format.decimalSeparator = ",";
            format.locale = data_types::NumberLocale::CommaDecimal;
            format.decimalPlaces = static_cast<int32_t>(text.size() - lastComma - 1);
        } else {
            format.locale = data_types::NumberLocale::DotDecimal;
            format.decimalPlaces = static_cast<int32_t>(text.size() - lastDot - 1);
        }
    } else if (hasComma) {
        if (std::count(text.begin(), text.end(), ',') >= 2) {
            format.hasThousandsSeparator = true;
            format.locale = data_types::NumberLocale::DotDecimal;
        } else {
            format.decimalSeparator = ",";
            format.locale = data_types::NumberLocale::CommaDecimal;
            format.decimalPlaces = static_cast<int32_t>(text.size() - lastComma - 1);
        }
    } else if (hasDot) {
        format.decimalPlaces = static_cast<int32_t>(text.size() - lastDot - 1);
    }
    return format;
}

std::string CSVTypeDetector::detectDateTimeFormat(std::string_view raw) {
    std::string_view text = detector::trim(raw);
    if (text.find('T') != std::string_view::npos || text.find(' ') != std::string_view::npos) {
        for (const auto& [pattern, format] : patterns_.dateTimePrefixes)
            if (pattern->matches(text)) return format;
    }
    for (const auto& [pattern, format] : patterns_.wholeDates) {
        if (!pattern->matches(text)) continue;
        if (!format.empty()) return format;
        int first = (text[0] - '0') * 10 + (text[1] - '0');
        int second = (text[3] - '0') * 10 + (text[4] - '0');
        if (text[2] == '/') return first >= 13 && second < 13 ? "dd/MM/yyyy" : "MM/dd/yyyy";
        return first < 13 && second >= 13 ? "MM-dd-yyyy" : "dd-MM-yyyy";
    }
    return "";
}

int32_t CSVTypeDetector::detectColumnType(const std::vector<std::string>& texts, size_t sampleSize) {
    std::map<int32_t, size_t> counts;
    size_t classified = 0;
    for (size_t i = 0; i < std::min(sampleSize, texts.size()); ++i) {
        std::string_view text = detector::trim(texts[i]);
        if (text.empty()) continue;
        ++counts[classifyValue(text)];
        ++classified;
    }
    if (classified == 0) return 2;
    int32_t best = 2;
    size_t bestCount = 0;
    for (const auto& [kind, count] : counts) {
        if (count > bestCount) best = kind, bestCount = count;
    }
    return bestCount >= classified / 2 ? best : 2;
}

int32_t CSVTypeDetector::classifyValues(const std::vector<CellValue>& values, size_t sampleSize) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < std::min(sampleSize, values.size()); ++i) {
        if (!values[i].isEmpty()) texts.push_back(values[i].toString());
    }
    return detectColumnType(texts, sampleSize);
}

CellValue CSVTypeDetector::parseDateValue(std::string_view raw) {
    std::string_view text = detector::trim(raw);
    if (text.empty()) return CellValue();
    char separator = text.find('/') != std::string_view::npos   ? '/'
                     : text.find('-') != std::string_view::npos ? '-'
                     : text.find('.') != std::string_view::npos ? '.'
                                                                : 0;
    if (separator == 0) return CellValue::fromText(text);
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    if (parts.size() != 3) return CellValue::fromText(text);
    auto p0 = parseWholeInt32(parts[0]), p1 = parseWholeInt32(parts[1]), p2 = parseWholeInt32(parts[2]);
    if (!p0 || !p1 || !p2) return CellValue::fromText(text);
    int32_t year = 0, month = 0, day = 0;
    if (parts[0].size() == 4) {
        year = *p0, month = *p1, day = *p2;
    } else if (parts[2].size() == 2) {
        if (separator == '.') day = *p0, month = *p1;
        else month = *p0, day = *p1;
        year = *p2 >= 50 ? 1900 + *p2 : 2000 + *p2;
    } else if (parts[2].size() == 4) {
        year = *p2;
        if (separator == '.') day = *p0, month = *p1;
        else if (separator == '-') {
            if (*p1 >= 13 && *p0 < 13) month = *p0, day = *p1;
            else day = *p0, month = *p1;
        } else {
            month = *p0, day = *p1;
        }
    } else {
        return CellValue::fromText(text);
    }
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return CellValue::fromText(text);
    return CellValue::fromDate(Date{year, month, day});
}

std::vector<CellValue> CSVTypeDetector::convertDateValues(const std::vector<CellValue>& values, int32_t type) {
    if (type != 5 && type != 7) return values;
    std::vector<CellValue> out;
    out.reserve(values.size());
    for (const CellValue& value : values) out.push_back(value.isText() ? parseDateValue(value.textView()) : value);
    return out;
}

void CSVTypeDetector::applyDetectedTypes(storage::Sheet* sheet, const TypeDetectionResult& result) {
    if (!sheet) return;
    if (result.hasHeader) sheet->setHeaderRow(true, 0);
    for (size_t i = 0; i < result.types.size() && i < sheet->getMaxColumns(); ++i) {
        int32_t type = result.types[i];
        if (type == 0 || type == 10) continue;
        data_types::ColumnTypeSpec spec(static_cast<CellType>(type));
        std::string pattern = i < result.dateFormats.size() ? result.dateFormats[i] : std::string();
        if (type == 5 && !pattern.empty()) spec.setDateTimeFormat(data_types::DateTimeFormat::forDate(pattern));
        if (type == 6 && !pattern.empty()) spec.setDateTimeFormat(data_types::DateTimeFormat::forTime(pattern));
        if (type == 7 && !pattern.empty()) spec.setDateTimeFormat(data_types::DateTimeFormat::forDateTime(pattern));
        if (type == 3 && i < result.numberFormats.size()) {
            const DetectedNumberFormat& detected = result.numberFormats[i];
            data_types::NumberFormat format;
            format.decimalPlaces = detected.decimalPlaces;
            format.useThousandsSeparator = detected.hasThousandsSeparator;
            format.thousandsSeparator = detected.thousandsSeparator;
            format.decimalSeparator = detected.decimalSeparator;
            format.locale = detected.locale;
            format.allowNegative = true;
            format.keepNumberText = true;
            spec.setNumberFormat(format);
        }
        sheet->setColumnTypeSpec(i, spec);
    }
}

}  // namespace spreadsheet::services::persistence
