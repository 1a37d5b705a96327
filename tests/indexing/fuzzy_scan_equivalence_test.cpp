// The fuzzy index of a column answers every search exactly as a plain scan of
// every cell with the same bounded edit distance does: the same rows, the same
// distances, ordered by distance and then row. Checked over a table of columns
// (short and long texts, non-ASCII and ill-formed texts, duplicates, empty
// cells, numbers, a text longer than a storage block), every distance from 0
// to 4, and queries at and around the lengths where the search rules change;
// after edits; and against the per-row tree written to a file and read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "hmt_test_support.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"

using namespace spreadsheet::services::indexing;
using spreadsheet::core::types::CellValue;

namespace {

// Texts by row; std::nullopt for a number (not indexed), "" for an empty cell.
using Column = std::vector<std::optional<std::string>>;
// (row, distance) in the order given.
using Answer = std::vector<std::pair<uint64_t, int>>;

CellValue cellOf(const std::optional<std::string>& text) {
    if (!text) return CellValue::fromNumberFormatted(7);
    return text->empty() ? CellValue() : CellValue::fromText(*text);
}

std::shared_ptr<FuzzyColumnIndex> indexOf(const Column& column) {
    FuzzyColumnIndex::Builder builder;
    for (size_t row = 0; row < column.size(); ++row) builder.add(row, cellOf(column[row]));
    return builder.finish();
}

// The cells as a scan compares them: index form and length in code points.
struct Scanned {
    std::vector<std::optional<std::string>> texts;
    std::vector<size_t> lengths;
};

Scanned scannedOf(const Column& column) {
    Scanned scanned;
    std::u32string decoded;
    for (const auto& cell : column) {
        if (!cell || cell->empty()) {
            scanned.texts.emplace_back();
            scanned.lengths.push_back(0);
            continue;
        }
        scanned.texts.push_back(normalizeIndexText(*cell));
        decodeUtf8(*scanned.texts.back(), decoded);
        scanned.lengths.push_back(decoded.size());
    }
    return scanned;
}

// Every cell within k of the query, by distance and then row.
Answer scan(const Scanned& cells, const std::string& query, uint32_t k) {
    const std::string q = normalizeIndexText(query);
    std::u32string decoded;
    decodeUtf8(q, decoded);
    std::vector<Answer> byDistance(k + 1);
    for (size_t row = 0; row < cells.texts.size(); ++row) {
        // Lengths further apart than k are further apart than k (and cheap to tell).
        if (!cells.texts[row] || cells.lengths[row] > decoded.size() + k || cells.lengths[row] + k < decoded.size())
            continue;
        const uint32_t d = boundedEditDistance(q, *cells.texts[row], k);
        if (d <= k) byDistance[d].emplace_back(row, d);
    }
    Answer answer;
    for (const Answer& part : byDistance) answer.insert(answer.end(), part.begin(), part.end());
    return answer;
}

Answer scan(const Column& column, const std::string& query, uint32_t k) { return scan(scannedOf(column), query, k); }

Answer answerOf(const std::vector<HMTSearchResult>& results) {
    Answer answer;
    for (const HMTSearchResult& r : results) answer.emplace_back(r.row, r.distance);
    return answer;
}

// The search texts of a column: each text, with 1, 2 and 3 random edits, and
// cut or lengthened to the lengths where the rules change.
std::vector<std::string> queriesOf(const Column& column, uint32_t seed, size_t perColumn) {
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    for (const auto& cell : column) {
        if (cell && !cell->empty() && cell->size() < 1000) texts.push_back(*cell);
    }
    std::vector<std::string> queries{"", "a", "zzzzzzzz", "\xC3\xA9", "ab\xE2\x82"};
    if (texts.empty()) return queries;
    for (size_t i = 0; i < perColumn; ++i) {
        std::string q = texts[random() % texts.size()];
        for (uint32_t edit = 0, edits = static_cast<uint32_t>(i % 4); edit < edits && !q.empty(); ++edit) {
            const size_t at = random() % q.size();
            switch (random() % 4) {
                case 0: q[at] = static_cast<char>('a' + random() % 6); break;
                case 1: q.erase(at, 1); break;
                case 2: q.insert(at, 1, static_cast<char>('a' + random() % 6)); break;
                default:
                    if (at + 1 < q.size()) std::swap(q[at], q[at + 1]);
                    break;
            }
        }
        queries.push_back(q);
        // Lengths 5 to 9 bytes: around the limits of 1, 2 and 3 edits.
        for (size_t length : {5u, 6u, 7u, 8u, 9u}) {
            if (q.size() > length) queries.push_back(q.substr(0, length));
        }
    }
    return queries;
}

struct Case {
    const char* name;
    Column column;
    size_t queries = 40;
};

// 80,000 distinct labels of a few lengths sharing their first bytes, in no
// order, with some repeated while the texts' lookup table is still growing:
// enough texts that putting them in order splits them on several threads,
// and one run of equal first keys longer than one task settles.
Column manyLabels() {
    std::vector<std::string> labels;
    for (int i = 0; i < 80000; ++i) labels.push_back("item-" + std::to_string((i * 7919) % 100003));
    std::mt19937 random(17);
    std::shuffle(labels.begin(), labels.end(), random);
    Column column(labels.begin(), labels.end());
    for (int i = 0; i < 500; ++i) column.push_back(labels[random() % labels.size()]);
    return column;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    {
        // Short texts of a small alphabet: many neighbours within a few edits.
        Column column;
        for (const std::string& text : hmt_test::randomTexts(3000, 21, 1, 9)) column.push_back(text);
        all.push_back({"short texts", column});
    }
    {
        // Duplicates, case variants, empty cells and numbers among codes.
        const std::vector<std::optional<std::string>> pool = {
            "ACY", "acy", "Acy", "BOS", "BOSTON", "bostn", std::nullopt, "", "O'HARE", "Chicago", "CHICAGO ORD", "LAX"};
        Column column;
        std::mt19937 random(5);
        for (int row = 0; row < 4000; ++row) column.push_back(pool[random() % pool.size()]);
        all.push_back({"codes with duplicates and gaps", column});
    }
    {
        // Non-ASCII: case mapping, composed and decomposed forms, several
        // bytes per character, and ill-formed bytes.
        Column column = {"Straße",  "STRASSE", "strasse", "Äpfel",        "A\xCC\x88pfel", "äpfel",  "日本語テキスト",
                         "日本語",  "😀smile", "smile😀", "ÉCOLE",        "école",         "ecole",  "ab\xE2\x82",
                         "ab\xFF",  "\xFE" "ab", "ß",     "ßßßß",         "ßßßx",          "İstanbul", "ǅemal"};
        for (const std::string& text : hmt_test::randomTexts(500, 8, 2, 6)) column.push_back(text + "ü");
        all.push_back({"non-ASCII texts", column});
    }
    {
        // Long texts sharing long prefixes, and one longer than a storage block.
        Column column;
        std::mt19937 random(9);
        for (int row = 0; row < 1500; ++row) {
            std::string text = "https://example.com/catalogue/items/";
            for (int n = 20 + static_cast<int>(random() % 200); n > 0; --n) text += static_cast<char>('a' + random() % 5);
            column.push_back(text);
        }
        std::string huge(4200000, 'q');
        huge[1000] = 'x';
        column.push_back(huge);
        column.push_back(std::nullopt);
        all.push_back({"long texts", column});
    }
    {
        // Labels that differ in a digit: deep shared prefixes.
        Column column;
        for (int row = 0; row < 5000; ++row) {
            char label[16];
            std::snprintf(label, sizeof label, "K%06d", (row * 7919) % 20000);
            column.push_back(std::string(label));
        }
        all.push_back({"labels", column});
    }
    all.push_back({"many labels out of order", manyLabels(), 12});
    return all;
}

TEST(FuzzyScanEquivalence, EverySearchAnswersAsAPlainScan) {
    uint32_t seed = 1;
    for (const Case& c : cases()) {
        auto index = indexOf(c.column);
        ASSERT_TRUE(index) << c.name;
        const Scanned cells = scannedOf(c.column);
        std::vector<std::string> queries = queriesOf(c.column, seed++, c.queries);
        // The longest text with a change: its search table is too large to keep.
        const std::string longest = std::max_element(c.column.begin(), c.column.end(), [](const auto& a, const auto& b) {
            return a.value_or("").size() < b.value_or("").size();
        })->value_or("");
        if (longest.size() > 100000) queries.push_back(longest.substr(0, 500) + "y" + longest.substr(501));
        for (const std::string& query : queries) {
            for (uint32_t k = 0; k <= 4; ++k) {
                const auto results = index->searchFuzzy(query, k);
                ASSERT_EQ(answerOf(results), scan(cells, query, k)) << c.name << ": '" << query.substr(0, 40) << "' within " << k;
                for (const HMTSearchResult& r : results) {
                    ASSERT_EQ(index->textOf(r.stringId), normalizeIndexText(*c.column[r.row])) << c.name;
                }
            }
            ASSERT_EQ(answerOf(index->search(query)), scan(cells, query, 0)) << c.name << ": '" << query.substr(0, 40) << "'";
        }
    }
}

TEST(FuzzyScanEquivalence, EditsAnswerAsAPlainScanOfTheEditedColumn) {
    const std::vector<std::string> initial = hmt_test::randomTexts(2000, 31, 2, 8);
    Column column(initial.begin(), initial.end());
    auto index = indexOf(column);
    ASSERT_TRUE(index);
    std::mt19937 random(4);
    const std::vector<std::string> fresh = hmt_test::randomTexts(300, 77, 2, 8);
    for (int edit = 0; edit < 600; ++edit) {
        // Known texts, new texts, emptied cells, numbers, and rows past the end.
        const size_t row = random() % (column.size() + 5);
        std::optional<std::string> after;
        switch (random() % 4) {
            case 0: after = initial[random() % initial.size()]; break;
            case 1: after = fresh[random() % fresh.size()]; break;
            case 2: after = std::string(); break;
            default: break;
        }
        if (row >= column.size()) column.resize(row + 1, std::string());
        index->replaceRow(row, cellOf(column[row]), cellOf(after));
        column[row] = after;
    }
    uint64_t texts = 0;
    for (const auto& cell : column) texts += cell && !cell->empty() ? 1 : 0;
    EXPECT_EQ(index->entryCount(), texts);
    for (const std::string& query : queriesOf(column, 12, 40)) {
        for (uint32_t k = 0; k <= 3; ++k) {
            ASSERT_EQ(answerOf(index->searchFuzzy(query, k)), scan(column, query, k)) << query << " within " << k;
        }
    }
}

// The build reports its progress as it goes, never going back, and ends at
// its total; the texts come out in search order (length in code points, then
// bytes), each once.
TEST(FuzzyScanEquivalence, ABuildOfManyTextsMovesForwardAndOrdersThem) {
    const Column column = manyLabels();
    FuzzyColumnIndex::Builder builder;
    for (size_t row = 0; row < column.size(); ++row) builder.add(row, cellOf(column[row]));
    std::vector<std::pair<uint64_t, uint64_t>> steps;
    auto index = builder.finish([&](const HMTBuildProgress& step) { steps.emplace_back(step.done, step.total); });
    ASSERT_TRUE(index);
    ASSERT_FALSE(steps.empty());
    // Reports come within the steps of the build, not only between them.
    EXPECT_GT(steps.size(), 20u);
    for (size_t i = 1; i < steps.size(); ++i) {
        ASSERT_EQ(steps[i].second, steps[0].second);
        ASSERT_GT(steps[i].first, steps[i - 1].first) << "report " << i;
    }
    EXPECT_EQ(steps.back().first, steps.back().second);

    std::vector<std::string> expected;
    for (const auto& cell : column) expected.push_back(*cell);
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;  // ASCII: bytes are code points
    });
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    ASSERT_EQ(index->distinctCount(), expected.size());
    for (size_t id = 0; id < expected.size(); ++id) ASSERT_EQ(index->textOf(static_cast<uint32_t>(id)), expected[id]) << id;
}

// The per-row tree, written to a file and read back, finds what the column's
// index finds.
TEST(FuzzyScanEquivalence, ATreeReadBackFromItsFileAnswersAsTheColumnIndex) {
    Column column;
    for (const std::string& text : hmt_test::randomTexts(2500, 44, 2, 8)) column.push_back(text);
    column[10] = std::string();
    column[11] = std::nullopt;
    auto index = indexOf(column);
    ASSERT_TRUE(index);
    HMTIndex tree;
    std::vector<HMTEntry> entries;
    for (size_t row = 0; row < column.size(); ++row) {
        if (column[row] && !column[row]->empty())
            entries.push_back(HMTEntry{tree.stringPool().add(normalizeIndexText(*column[row])), row});
    }
    tree.build(entries);
    const auto path = std::filesystem::temp_directory_path() / ("fuzzy_scan_equivalence_" + std::to_string(::getpid()));
    tree.saveToFile(path);
    HMTIndex loaded;
    loaded.loadFromFile(path);
    std::filesystem::remove(path);
    for (const std::string& query : queriesOf(column, 3, 40)) {
        for (uint32_t k = 1; k <= 3; ++k) {
            ASSERT_EQ(answerOf(loaded.searchFuzzy(query, k)), answerOf(index->searchFuzzy(query, k)))
                << query << " within " << k;
        }
    }
}

}  // namespace
