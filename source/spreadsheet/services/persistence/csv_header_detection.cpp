// CSVTypeDetector: is the first line a header?
//
// Ten signals, each from 0 to 1, compare the first row with the rows below
// it. Their weighted sum over all weights (70) is the classic score. Several
// signals can only speak in some files (a row counter, a numbered header,
// number-like header names), so a text header over typed columns could never
// reach half of 70; the second score therefore divides by the weights of the
// signals that apply to the file, and counts only when some typed column's
// kind differs from its header name.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "spreadsheet/services/persistence/csv_detector_support.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"
#include "spreadsheet/services/persistence/utils.h"

namespace spreadsheet::services::persistence {

namespace {

constexpr double kWeights[10] = {10, 8, 7, 5, 4, 8, 10, 7, 6, 5};

// The number of a loosely written number ("1.234,5", "1,234.5"); NaN when none.
double parseLooseNumber(std::string_view written) {
    size_t lastDot = written.rfind('.'), lastComma = written.rfind(',');
    bool hasDot = lastDot != std::string_view::npos, hasComma = lastComma != std::string_view::npos;
    if (!hasComma) return parseWholeDouble(written).value_or(std::nan(""));  // nothing to change
    std::string text(written);
    auto removeAll = [&](char c) { text.erase(std::remove(text.begin(), text.end(), c), text.end()); };
    if (hasDot && hasComma) {
        if (lastComma >= lastDot) {
            removeAll('.');
            std::replace(text.begin(), text.end(), ',', '.');
        } else {
            removeAll(',');
        }
    } else if (hasComma) {
        if (std::count(text.begin(), text.end(), ',') == 1) std::replace(text.begin(), text.end(), ',', '.');
        else removeAll(',');
    }
    return parseWholeDouble(text).value_or(std::nan(""));
}

// The number of a text after currency signs and blanks go; NaN when none.
double looseNumberOf(std::string_view text) {
    text = detector::trim(text);
    if (!detector::mayOpenNumber(detector::currencySigns(false).skipLeading(text, true))) return std::nan("");
    std::string scratch;
    const std::string_view cleaned = detector::trim(detector::stripCurrency(text, false, scratch));
    if (cleaned.empty()) return std::nan("");
    return parseLooseNumber(cleaned);
}

std::optional<int64_t> wholeInt64(std::string_view text) {
    text = detector::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isBooleanWord(std::string_view text) {
    static constexpr WordSet words{"true", "false", "yes", "no", "1", "0"};
    return words.contains(detector::trim(text));
}

bool hasSeparator(std::string_view text) { return text.find_first_of(".,") != std::string_view::npos; }

// How many whole numbers open the fields (at most `limit`, 0 for no limit;
// an empty field or a non-number ends them) when there are at least 3 and
// they step by one constant between 1 and 10; else 0.
size_t numberedRun(std::span<const std::string_view> fields, size_t limit) {
    std::vector<int64_t> numbers;
    for (size_t i = 0; i < fields.size() && (limit == 0 || i < limit); ++i) {
        if (fields[i].empty()) break;
        auto n = wholeInt64(fields[i]);
        if (!n) break;
        numbers.push_back(*n);
    }
    if (numbers.size() < 3) return 0;
    int64_t step = numbers[1] - numbers[0];
    if (step < 1 || step > 10) return 0;
    for (size_t i = 2; i < numbers.size(); ++i)
        if (numbers[i] - numbers[i - 1] != step) return 0;
    return numbers.size();
}

struct Signal {
    double value = 0;
    bool applies = false;
};

// The mean of column scores; 0 when no column was scored.
Signal meanOf(double sum, size_t scored) {
    return Signal{scored ? sum / static_cast<double>(scored) : 0.0, scored > 0};
}

// A trimmed text with what the signals read of it, worked out once: most
// signals ask each value for its number.
struct Field {
    std::string_view text;
    double loose = 0;               // looseNumberOf; NaN when none
    std::optional<int64_t> whole;  // wholeInt64
    bool numberLike() const { return !std::isnan(loose); }
};

Field fieldOf(std::string_view text) {
    text = detector::trim(text);
    return Field{text, looseNumberOf(text), wholeInt64(text)};
}

}  // namespace

bool CSVTypeDetector::isDateLike(std::string_view text) const {
    return detector::ShapeGate(text).mayBeDate() && matchesAny(patterns_.dateLikes, text);
}

int32_t CSVTypeDetector::valueKind(std::string_view text, bool whole, bool numberLike) const {
    if (whole) return 1;
    if (numberLike) return 2;
    if (isDateLike(text)) return 3;
    if (isBooleanWord(text)) return 4;
    // Date-times and times are typed values too: "login" over 2024-01-05
    // 10:30:00 differs in kind from its column like "age" over 30 does.
    if (!detector::ShapeGate(text).mayBeClock()) return 0;
    if (matchesAny(patterns_.dateTimes, text)) return 5;
    if (matchesAny(patterns_.times, text)) return 6;
    return 0;
}

int32_t CSVTypeDetector::columnKind(const std::vector<int32_t>& kinds) const {
    size_t counts[7] = {0, 0, 0, 0, 0, 0, 0};
    for (int32_t kind : kinds) ++counts[kind];
    double limit = 0.8 * static_cast<double>(kinds.size());
    for (int32_t kind = 1; kind <= 6; ++kind)
        if (static_cast<double>(counts[kind]) > limit) return kind;
    if (static_cast<double>(counts[1] + counts[2]) > limit) return 2;
    return 0;
}

bool CSVTypeDetector::detectHeader(std::span<const std::span<const std::string_view>> rows) {
    if (rows.size() < 3) return false;
    const std::span<const std::string_view> header = rows[0];
    const size_t columnCount = header.size();
    const size_t dataRows = rows.size() - 1;

    // Each column's trimmed non-empty data values, and the header's fields.
    std::vector<std::vector<Field>> values(columnCount);
    for (auto& column : values) column.reserve(dataRows);
    size_t emptyCells = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
        for (size_t c = 0; c < columnCount; ++c) {
            std::string_view text = c < rows[r].size() ? detector::trim(rows[r][c]) : std::string_view();
            if (text.empty()) ++emptyCells;
            else values[c].push_back(fieldOf(text));
        }
    }
    std::vector<Field> names;
    names.reserve(columnCount);
    for (std::string_view name : header) names.push_back(fieldOf(name));
    bool headerComplete = std::none_of(header.begin(), header.end(), [](std::string_view f) { return f.empty(); });

    // The number of different texts in a list.
    std::vector<std::string_view> texts;
    auto distinctCount = [&texts] {
        std::sort(texts.begin(), texts.end());
        return static_cast<size_t>(std::unique(texts.begin(), texts.end()) - texts.begin());
    };

    Signal s[10];
    // 1. Distinct names over columns of repeated values.
    {
        texts.assign(header.begin(), header.end());
        if (distinctCount() == header.size()) {
            double sum = 0;
            for (size_t c = 0; c < columnCount; ++c) {
                texts.clear();
                for (size_t r = 1; r < rows.size(); ++r)
                    texts.push_back(c < rows[r].size() ? detector::trim(rows[r][c]) : std::string_view());
                sum += static_cast<double>(distinctCount()) / static_cast<double>(dataRows);
            }
            s[0].value = sum / static_cast<double>(columnCount) < 0.7 ? 1.0 : 0.5;
        }
        s[0].applies = true;
    }
    // 2. A row counter in the first column that the header does not continue.
    {
        bool counter = columnCount > 0;
        for (size_t r = 1; r < rows.size() && counter; ++r) {
            auto n = wholeInt64(rows[r][0]);
            counter = n && *n == static_cast<int64_t>(r);
        }
        if (counter) {
            int64_t h = wholeInt64(header[0]).value_or(0);
            s[1].value = (h == 0 || h < 0 || h > static_cast<int64_t>(dataRows)) ? 1.0 : 0.0;
            s[1].applies = true;
        }
    }
    // 3. Kind mismatch between a column and its header field. The second
    // score hears only typed columns: a text column under a text name says
    // nothing either way.
    double typedMismatch = 0;
    size_t typedScored = 0;
    {
        double sum = 0;
        size_t scored = 0;
        std::vector<int32_t> kinds;
        auto kindOf = [this](const Field& field) {
            return valueKind(field.text, field.whole.has_value(), field.numberLike());
        };
        for (size_t c = 0; c < columnCount; ++c) {
            if (values[c].size() < 2) continue;
            kinds.clear();
            for (const Field& v : values[c]) kinds.push_back(kindOf(v));
            int32_t kind = columnKind(kinds);
            double score = kind != kindOf(names[c]) ? 1.0 : 0.0;
            sum += score;
            ++scored;
            if (kind != 0) typedMismatch += score, ++typedScored;
        }
        s[2] = meanOf(sum, scored);
    }
    // 4. A header field whose length stands out from uniform values.
    {
        double sum = 0;
        size_t scored = 0;
        for (size_t c = 0; c < columnCount; ++c) {
            if (values[c].size() < 2) continue;
            double mean = 0, variance = 0;
            for (const Field& v : values[c]) mean += static_cast<double>(v.text.size());
            mean /= static_cast<double>(values[c].size());
            for (const Field& v : values[c]) variance += std::pow(static_cast<double>(v.text.size()) - mean, 2);
            double deviation = std::sqrt(variance / static_cast<double>(values[c].size()));
            double spread = mean == 0 ? 0 : deviation / mean;
            double length = static_cast<double>(header[c].size());
            if (std::fabs(length - mean) > 2 * deviation && spread < 0.3) sum += 1.0;
            else if (spread < 0.1) sum += 0.5;
            ++scored;
        }
        s[3] = meanOf(sum, scored);
    }
    // 5. A complete header over data with gaps.
    {
        size_t cells = dataRows * columnCount;
        if (headerComplete && cells > 0) {
            double share = static_cast<double>(emptyCells) / static_cast<double>(cells);
            s[4].value = share > 0.05 ? 1.0 : share > 0 ? 0.5 : 0.0;
        }
        s[4].applies = !headerComplete || emptyCells > 0;
    }
    // 6. Numeric columns under names that are not numbers.
    {
        double sum = 0;
        size_t scored = 0;
        for (size_t c = 0; c < columnCount; ++c) {
            if (values[c].size() < 2) continue;
            size_t numeric = 0;
            bool withSeparator = false, withMinus = false;
            for (const Field& v : values[c]) {
                if (!v.numberLike()) continue;
                ++numeric;
                withSeparator = withSeparator || hasSeparator(v.text);
                withMinus = withMinus || v.text.find('-') != std::string_view::npos;
            }
            if (static_cast<double>(numeric) <= 0.8 * static_cast<double>(values[c].size())) continue;
            const std::string_view name = header[c];
            if (!names[c].numberLike()) sum += 1.0;
            else if ((withSeparator && !hasSeparator(name)) || (withMinus && name.find('-') == std::string_view::npos))
                sum += 0.7;
            else sum += 0.2;
            ++scored;
        }
        s[5] = meanOf(sum, scored);
    }
    // 7. A header that mixes number-like and other names.
    {
        bool numberLike = false, other = false;
        for (const Field& name : names) {
            if (name.text.empty()) continue;
            (name.numberLike() ? numberLike : other) = true;
        }
        s[6].value = numberLike && other ? 1.0 : 0.0;
        s[6].applies = numberLike;
    }
    // 8. Number-like names of another magnitude than their column.
    {
        double sum = 0;
        size_t scored = 0;
        for (size_t c = 0; c < columnCount; ++c) {
            double h = names[c].loose;
            if (std::isnan(h) || !std::isfinite(h) || h == 0) continue;
            double logSum = 0, absSum = 0;
            size_t count = 0;
            for (const Field& v : values[c]) {
                double x = v.loose;
                if (std::isnan(x) || !std::isfinite(x) || x == 0) continue;
                logSum += std::log10(std::fabs(x));
                absSum += std::fabs(x);
                ++count;
            }
            if (count < 2) continue;
            double d = std::fabs(std::fabs(std::log10(std::fabs(h))) - logSum / static_cast<double>(count));
            double score = d >= 1 ? 1.0 : d >= 0.5 ? 0.5 : 0.0;
            double meanAbs = absSum / static_cast<double>(count);
            if (h >= 1900 && h <= 2100 && (meanAbs > 10000 || meanAbs < 100)) score += 0.5;
            sum += std::min(score, 1.0);
            ++scored;
        }
        s[7] = meanOf(sum, scored);
    }
    // 9. A numbered header over rows that are not numbered the same way.
    {
        size_t numbered = numberedRun(header, 0);
        if (numbered > 0) {
            size_t alike = 0;
            for (size_t r = 1; r < rows.size(); ++r)
                if (numberedRun(rows[r], numbered) > 0) ++alike;
            double share = static_cast<double>(alike) / static_cast<double>(dataRows);
            s[8].value = share < 0.2 ? 1.0 : share < 0.5 ? 0.5 : 0.0;
            s[8].applies = true;
        }
    }
    // 10. Short whole numbers as names of columns of other numbers.
    {
        double sum = 0;
        size_t scored = 0;
        for (size_t c = 0; c < columnCount; ++c) {
            const std::string_view name = header[c];
            if (!names[c].numberLike()) continue;
            size_t numeric = 0, whole = 0, separated = 0;
            double lengthSum = 0;
            for (const Field& v : values[c]) {
                if (!v.numberLike()) continue;
                ++numeric;
                whole += v.whole.has_value();
                separated += hasSeparator(v.text);
                lengthSum += static_cast<double>(v.text.size());
            }
            if (numeric < 2) continue;
            double score = 0;
            const std::optional<int64_t>& headerNumber = names[c].whole;
            if (name.size() < 5 && headerNumber && !hasSeparator(name)) {
                if (whole < separated) score = 1.0;
                else if (lengthSum / static_cast<double>(numeric) > 1.5 * static_cast<double>(name.size()))
                    score = 0.7;
                if (*headerNumber >= 1900 && *headerNumber <= 2100) score += 0.5;
            } else if (hasSeparator(name)) {
                if (whole > 2 * separated) score = 0.5;
            }
            sum += std::min(score, 1.0);
            ++scored;
        }
        s[9] = meanOf(sum, scored);
    }

    double total = 0;
    for (int i = 0; i < 10; ++i) total += kWeights[i] * s[i].value;
    if (total / 70.0 >= 0.5) return true;

    // The score over the signals that apply, with the typed-column view of signal 3.
    if (typedScored == 0 || typedMismatch == 0) return false;
    s[2] = meanOf(typedMismatch, typedScored);
    double applied = 0, weights = 0;
    for (int i = 0; i < 10; ++i) {
        if (!s[i].applies) continue;
        applied += kWeights[i] * s[i].value;
        weights += kWeights[i];
    }
    return weights > 0 && applied / weights >= 0.5;
}

}  // namespace spreadsheet::services::persistence
