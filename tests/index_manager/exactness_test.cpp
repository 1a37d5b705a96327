// Every search the index manager answers from a column's basic index agrees
// with a plain scan of the column's values, over columns of numbers, dates,
// short codes, distinct texts and mixed kinds with empty cells, long enough
// to span several packed spans. Each column is indexed both from its value
// array and span by span, as a load's index phase reads it.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "manager_fixture.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/index_text.h"

namespace manager_test {
namespace {

using spreadsheet::core::types::CellType;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;

constexpr size_t kRows = 100000;  // two spans, the last one partial

// A shape's place in the shapes vector doubles as its column number: the builds, the data provider
// and the scans all look values up by it.
struct Shape {
    const char* name;
    ColumnValues values;
    // Compared with the numeric value of CellType: 2 is text, 3 a number, 4 a boolean and 7 a
    // date-time.
    int32_t kind;  // what the values call for
};

// Numbers with repeats, both zeros, negatives, fractions, a few texts and
// empty cells.
ColumnValues numberColumn(std::mt19937& random) {
    ColumnValues out;
    for (size_t i = 0; i < kRows; ++i) {
        // Out of 100 draws, 0 to 4 leave the cell empty, 5 gives a text that looks like a number,
        // 6 a zero, 7 to 19 a fraction and the rest a whole number from 0 to 999.
        const unsigned r = random() % 100;
        if (r < 5) {
            out.emplace_back();
        } else if (r == 5) {
            out.push_back(text(std::to_string(random() % 50)));
        } else if (r == 6) {
            // Even rows get -0.0 and odd rows 0.0. The two compare equal, so a search for either
            // must return both.
            out.push_back(num(i % 2 ? 0.0 : -0.0));
        } else if (r < 20) {
            // Eighths from -100 to 149.875 are exact in binary, so the scans can compare with ==
            // and need no tolerance.
            out.push_back(num(static_cast<double>(random() % 2000) / 8.0 - 100.0));
        } else {
            out.push_back(num(static_cast<double>(random() % 1000)));
        }
    }
    return out;
}

// Date-times a few seconds apart with repeats, empty cells and a plain date.
ColumnValues dateTimeColumn(std::mt19937& random) {
    ColumnValues out;
    long seconds = 0;
    for (size_t i = 0; i < kRows; ++i) {
        // A step of 0 repeats the previous time and no step goes back, so readings rise down the
        // column and form runs of equals.
        seconds += random() % 7;
        if (random() % 50 == 0) {
            out.emplace_back();
            continue;
        }
        if (random() % 500 == 0) {
            // A date is not of the column's kind, so it must be missing from exact and range
            // results and turn up among the other kinds' rows.
            out.push_back(CellValue::fromDate(Date{2024, 1, 1 + static_cast<int32_t>(random() % 28)}));
            continue;
        }
        // For example, 90061 seconds splits into day 2 and s = 3661, which is 01:01:01.
        const auto s = static_cast<int32_t>(seconds % 86400);
        const auto day = static_cast<int32_t>(1 + (seconds / 86400) % 28);
        out.push_back(CellValue::fromDateTime(DateTime{2024, 3, day, s / 3600, (s / 60) % 60, s % 60}));
    }
    return out;
}

// Two letters and a digit in any case, and some longer codes.
ColumnValues codeColumn(std::mt19937& random) {
    ColumnValues out;
    for (size_t i = 0; i < kRows; ++i) {
        std::string code;
        // Ignoring case there are 26 * 26 * 10 = 6760 short codes, so over 100000 rows they repeat
        // often, in differing case.
        code += static_cast<char>((random() % 2 ? 'A' : 'a') + random() % 26);
        code += static_cast<char>('A' + random() % 26);
        code += static_cast<char>('0' + random() % 10);
        if (random() % 10 == 0) code += "x" + std::to_string(random() % 100);
        out.push_back(random() % 40 == 0 ? CellValue() : text(code));
    }
    return out;
}

// Distinct texts, some beyond ASCII, some one character long.
ColumnValues distinctTextColumn(std::mt19937& random) {
    ColumnValues out;
    const char* stems[] = {"item ", "Äpfel-", "ключ ", "z", "Item"};
    for (size_t i = 0; i < kRows; ++i) {
        const char* stem = stems[random() % 5];
        // The row number makes each text unique, while the few stems give prefix searches many
        // rows to find.
        out.push_back(text(std::string(stem) + std::to_string(i)));
        // Rows 0, 997 and so on up to 99700 share this text, which gives an exact search for "q"
        // 101 rows to return.
        if (i % 997 == 0) out.back() = text("q");
    }
    return out;
}

// Mostly empty cells with booleans, numbers and texts between them.
ColumnValues sparseMixedColumn(std::mt19937& random) {
    ColumnValues out(kRows);
    // Steps of 1 to 9 rows fill about one cell in five; the others keep the empty value the vector
    // was created with.
    for (size_t i = 0; i < kRows; i += 1 + random() % 9) {
        switch (random() % 3) {
            case 0: out[i] = CellValue::fromBoolean(random() % 2 == 0); break;
            case 1: out[i] = num(static_cast<double>(random() % 20)); break;
            default: out[i] = text("t" + std::to_string(random() % 20)); break;
        }
    }
    return out;
}

// ---- what a plain scan answers ----

std::optional<double> readingOf(const CellValue& value, int32_t kind) {
    // The type is checked first because other types can have a reading too: a plain date must not
    // count in a date-time column.
    if (static_cast<int32_t>(value.type()) != kind) return std::nullopt;
    return searchReading(value);
}

// The query must be of the given kind: its text, boolean or reading is taken without a check.
Rows scanExact(const ColumnValues& values, int32_t kind, const CellValue& query) {
    Rows rows;
    for (size_t i = 0; i < values.size(); ++i) {
        const CellValue& v = values[i];
        bool hit = false;
        if (kind == 2) {
            // Case is ignored by lowering both sides, and an empty text never counts as a match.
            hit = v.type() == CellType::Text && !v.textView().empty() &&
                  lowerText(v.textView()) == lowerText(query.textView());
        } else if (kind == 4) {
            hit = v.type() == CellType::Boolean && v.asBoolean() == query.asBoolean();
        } else {
            const auto r = readingOf(v, kind);
            hit = r && *r == *searchReading(query);
        }
        if (hit) rows.push_back(i);
    }
    return rows;
}

Rows scanRange(const ColumnValues& values, int32_t kind, double low, double high) {
    Rows rows;
    for (size_t i = 0; i < values.size(); ++i) {
        const auto r = readingOf(values[i], kind);
        // Both ends are included. With low above high nothing passes, and the range -0.0 to -0.0
        // takes in both zeros.
        if (r && low <= *r && *r <= high) rows.push_back(i);
    }
    return rows;
}

Rows scanText(const ColumnValues& values, const std::string& fragment, bool prefix) {
    Rows rows;
    const std::string wanted = lowerText(fragment);
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].type() != CellType::Text) continue;
        const std::string t = lowerText(values[i].textView());
        if (prefix ? t.starts_with(wanted) : t.find(wanted) != std::string::npos) rows.push_back(i);
    }
    return rows;
}

// Non-empty values the kind's structure does not hold.
Rows scanOtherKinds(const ColumnValues& values, int32_t kind) {
    Rows rows;
    for (size_t i = 0; i < values.size(); ++i) {
        const CellValue& v = values[i];
        if (v.isEmpty()) continue;
        const bool own = kind == 2 ? v.type() == CellType::Text : readingOf(v, kind).has_value();
        // A reading that is infinite or not a number also counts as another kind. The test of own
        // comes first, so an absent reading is never dereferenced.
        if (!own || (kind != 2 && !std::isfinite(*readingOf(v, kind)))) rows.push_back(i);
    }
    return rows;
}

// For searches whose row order is not part of the check. Duplicates are kept, so a row returned
// twice still fails the comparison.
Rows sortedRows(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Queries taken from the column itself, and some it does not hold.
std::vector<CellValue> sampleQueries(const ColumnValues& values, std::mt19937& random, int32_t kind) {
    std::vector<CellValue> queries;
    // Twelve draws, not twelve queries: empty cells and other kinds are dropped, so a sparse
    // column may yield few or none. The fixed queries below make sure text and number columns are
    // still searched.
    for (int i = 0; i < 12; ++i) {
        const CellValue& v = values[random() % values.size()];
        if (!v.isEmpty() && static_cast<int32_t>(v.type()) == kind) queries.push_back(v);
    }
    if (kind == 2) {
        // Not every one is absent everywhere: "q" is in the distinct texts. The upper-case Ä and
        // Cyrillic queries try letter case beyond ASCII.
        for (const char* absent : {"nothing here", "ab", "A", "q", "ÄPFEL-7", "КЛЮЧ 12"}) queries.push_back(text(absent));
    } else if (kind == 3) {
        // Both zeros, the largest whole number and the smallest fraction of the number column, and
        // a value beyond all of them.
        for (double d : {-0.0, 0.0, 999.0, 1e9, -100.0}) queries.push_back(num(d));
    }
    return queries;
}

// The parameter picks the build path: false indexes from value arrays, true span by span.
class IndexExactnessTest : public ::testing::TestWithParam<bool> {};

TEST_P(IndexExactnessTest, EverySearchAgreesWithAPlainScan) {
    const bool spanBySpan = GetParam();
    // The fixed seed gives both build paths the same columns and the same queries.
    std::mt19937 random(7);
    std::vector<Shape> shapes;
    shapes.push_back({"numbers", numberColumn(random), 3});
    shapes.push_back({"date-times", dateTimeColumn(random), 7});
    shapes.push_back({"codes", codeColumn(random), 2});
    shapes.push_back({"distinct texts", distinctTextColumn(random), 2});
    shapes.push_back({"sparse mixed", sparseMixedColumn(random), 0});
    // Booleans, numbers and texts are drawn with equal chance, so the kind is worked out from the
    // values instead of being written down.
    shapes.back().kind = detectValueType(shapes.back().values, 4);

    AsyncIndexManagerAdapter adapter(2);
    // Columns are known by their place in shapes; at() throws for a number outside it, such as the
    // column 9 built at the end.
    adapter.setDataProvider([&](uint64_t column) { return shapes.at(column).values; });
    if (spanBySpan) {
        // Each gatherer takes one column, starting at firstColumn. Rows are given relative to the
        // span: if first is 50000, row 50007 is added as 7. Empty cells are not reported at all.
        auto read = [&](uint64_t firstColumn, uint64_t first, uint64_t count,
                        std::span<ColumnScan::SpanGatherer> gatherers) {
            for (size_t i = 0; i < gatherers.size(); ++i) {
                const ColumnValues& values = shapes.at(firstColumn + i).values;
                for (uint64_t row = first; row < first + count; ++row) {
                    if (!values[row].isEmpty()) gatherers[i].add(static_cast<uint32_t>(row - first), values[row]);
                }
            }
        };
        adapter.startBatchBuild(shapes.size());
        // Two columns a read: the last read takes the one left.
        ASSERT_TRUE(adapter.buildColumnsFromSpans(shapes.size(), kRows, read, 2, 4, nullptr, {}));
        // Checked without waiting first: by the time the call returns, every column must be
        // installed and the batch complete.
        EXPECT_EQ(adapter.getStatus().status, 3);
    } else {
        for (size_t c = 0; c < shapes.size(); ++c) adapter.buildIndex(c, shapes[c].values, 4);
    }
    AsyncIndexManager& manager = adapter.getAsyncManager();

    for (size_t c = 0; c < shapes.size(); ++c) {
        const Shape& shape = shapes[c];
        SCOPED_TRACE(shape.name);
        // An assertion that stops the test, because the scans below use shape.kind and would mean
        // nothing for an index of another kind.
        ASSERT_EQ(manager.getIndexType(c), shape.kind);
        ASSERT_FALSE(manager.isDirty(c));
        const ColumnValues& values = shape.values;

        for (const CellValue& query : sampleQueries(values, random, shape.kind)) {
            SCOPED_TRACE(query.toString());
            EXPECT_EQ(sortedRows(adapter.searchExact(c, query)), scanExact(values, shape.kind, query));
            if (shape.kind == 2) {
                const std::string t(query.textView());
                // Lengths are in bytes, so a prefix may end inside a character: one byte of
                // "Äpfel-" is half of its first letter. Texts shorter than n are used whole.
                for (size_t n : {size_t{1}, size_t{2}, size_t{3}, t.size()}) {
                    const std::string part = t.substr(0, n);
                    EXPECT_EQ(sortedRows(adapter.searchPrefix(c, part)), scanText(values, part, true)) << part;
                    // Candidates for a finder: a superset of the matches, with every other kind's row.
                    const auto candidates = manager.textCandidates(c, part, true);
                    ASSERT_TRUE(candidates.has_value());
                    // Only missing rows fail here; extra candidates are allowed. The binary search
                    // relies on the candidates being in ascending order.
                    for (uint64_t row : scanText(values, part, true)) {
                        EXPECT_TRUE(std::binary_search(candidates->begin(), candidates->end(), row)) << part << " " << row;
                    }
                }
                // Starts at the second byte, so a match must be found inside the text and not just
                // at its start.
                const std::string middle = t.size() > 3 ? t.substr(1, 3) : t;
                EXPECT_EQ(sortedRows(adapter.searchContains(c, middle)), scanText(values, middle, false)) << middle;
                EXPECT_EQ(sortedRows(adapter.searchPattern(c, "%" + middle + "%")), scanText(values, middle, false));
            } else if (shape.kind != 4) {
                const double at = *searchReading(query);
                // A single point, a closed range, ranges open at one end, both zeros, and a
                // reversed range that must find nothing.
                for (const auto& [low, high] : std::vector<std::pair<double, double>>{
                         {at, at}, {at - 10, at + 0.5}, {-INFINITY, at}, {at, INFINITY}, {0.0, 0.0}, {-0.0, -0.0},
                         {at + 1, at - 1}}) {
                    // Compared unsorted: a range search has to return its rows in ascending order.
                    EXPECT_EQ(adapter.searchRange(c, num(low), num(high)), scanRange(values, shape.kind, low, high))
                        << low << ".." << high;
                }
            }
        }
        if (shape.kind != 2 && shape.kind != 4) {
            const auto others = manager.otherKindRows(c);
            ASSERT_TRUE(others.has_value());
            EXPECT_EQ(*others, scanOtherKinds(values, shape.kind));
        }
        // The byte form keeps every answer.
        IndexManager copy;
        // Compared with the live index, which the checks above have already matched against the
        // scan.
        copy.deserialize(manager.getIndexManager().serialize());
        for (const CellValue& query : sampleQueries(values, random, shape.kind)) {
            EXPECT_EQ(sortedRows(copy.searchExact(c, query)), sortedRows(manager.getIndexManager().searchExact(c, query)));
        }
    }

    // Booleans of the mixed column, indexed as such.
    adapter.buildIndex(9, shapes[4].values, 3);
    // Hint 3 makes column 9 a boolean index although the same values include numbers and texts, so
    // the scan is given kind 4.
    for (bool b : {true, false}) {
        EXPECT_EQ(adapter.searchExact(9, CellValue::fromBoolean(b)), scanExact(shapes[4].values, 4, CellValue::fromBoolean(b)));
    }
}

INSTANTIATE_TEST_SUITE_P(BuildPaths, IndexExactnessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SpanBySpan" : "FromValues"; });

}  // namespace
}  // namespace manager_test
