// Every kind of column index follows its column through column inserts and
// deletes (left of it, at it and right of it), moves and swaps, their undo
// and redo and the rebuild of dirty indexes, in memory and in pages: the
// index exports name the column that has it, and exact and fuzzy finds in
// every column answer as a read of that column's cells.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "index_checks.h"
#include "paged_table.h"

namespace {

using c_api_test::CApiTest;
using c_api_test::rebuildDirty;

// Enough rows that the file's text fills the probe a load reads before it
// takes the padding of a paged table.
constexpr int kRows = 2500;
// The columns: 0 id, 1 name, 2 amount, 3 cat, 4 note, 5 flag.
constexpr int kColumns = 6;

std::string tableText() {
    std::string text = "id,name,amount,cat,note,flag\n";
    for (int row = 0; row < kRows; ++row) {
        text += std::to_string(row) + ",name" + std::to_string(row % 23) + "," + std::to_string(row * 7 % 50) + ",c" +
                std::to_string(row % 5) + ",x" + std::to_string(row % 40) + "," + (row % 3 == 0 ? "true" : "false") +
                "\n";
    }
    return text;
}

// An index kind, as the interface names the columns that have it, and the
// column it is built on (which the edits are made around).
struct Kind {
    const char* name;
    std::function<bool(SS_Spreadsheet*, int32_t)> has;
    std::function<int32_t(SS_Spreadsheet*, int32_t)> build;
    int32_t subject;
};

bool hasFuzzyIndex(SS_Spreadsheet* h, int32_t column) { return ss_has_hmt_index(h, column) == 1; }

const Kind kKinds[] = {
    {"exact", [](SS_Spreadsheet* h, int32_t c) { return ss_has_column_index(h, c) == 1; }, ss_build_basic_index_column,
     3},
    {"typed",
     [](SS_Spreadsheet* h, int32_t c) {
         int32_t hmt = 0, art = 0, range = 0, flags = 0;
         EXPECT_EQ(ss_get_column_indexes(h, c, &hmt, &art, &range, &flags), 0);
         return range == 1;
     },
     [](SS_Spreadsheet* h, int32_t c) { return ss_build_index_with_type_column(h, c, "range"); }, 2},
    {"fuzzy", hasFuzzyIndex,
     [](SS_Spreadsheet* h, int32_t c) {
         const int32_t basic = ss_build_basic_index_column(h, c);
         return basic != 0 ? basic : ss_build_hmt_index_column(h, c);
     },
     4},
    {"text-key", [](SS_Spreadsheet* h, int32_t c) { return ss_has_art_index(h, c) == 1; }, ss_build_art_index_column,
     1},
};
constexpr size_t kFuzzyKind = 2;

// Which loaded column each shown column shows (-1: one inserted since).
using Layout = std::vector<int>;

// A column edit relative to the indexed column `s`, and what it does to the layout.
struct Edit {
    const char* name;
    std::function<int32_t(SS_Spreadsheet*, int32_t s)> run;
    std::function<void(Layout&, int32_t s)> follow;
};

auto at(Layout& layout, int32_t column) { return layout.begin() + column; }

const Edit kEdits[] = {
    {"insert left of it", [](SS_Spreadsheet* h, int32_t s) { return ss_insert_columns(h, s - 1, 1); },
     [](Layout& l, int32_t s) { l.insert(at(l, s - 1), -1); }},
    {"insert at it", [](SS_Spreadsheet* h, int32_t s) { return ss_insert_columns(h, s, 1); },
     [](Layout& l, int32_t s) { l.insert(at(l, s), -1); }},
    {"insert right of it", [](SS_Spreadsheet* h, int32_t s) { return ss_insert_columns(h, s + 1, 1); },
     [](Layout& l, int32_t s) { l.insert(at(l, s + 1), -1); }},
    {"delete left of it", [](SS_Spreadsheet* h, int32_t s) { return ss_delete_columns(h, s - 1, 1); },
     [](Layout& l, int32_t s) { l.erase(at(l, s - 1)); }},
    {"delete it", [](SS_Spreadsheet* h, int32_t s) { return ss_delete_columns(h, s, 1); },
     [](Layout& l, int32_t s) { l.erase(at(l, s)); }},
    {"delete right of it", [](SS_Spreadsheet* h, int32_t s) { return ss_delete_columns(h, s + 1, 1); },
     [](Layout& l, int32_t s) { l.erase(at(l, s + 1)); }},
    {"move it to the front", [](SS_Spreadsheet* h, int32_t s) { return ss_move_column(h, s, 0); },
     [](Layout& l, int32_t s) {
         const int moved = l[size_t(s)];
         l.erase(at(l, s));
         l.insert(l.begin(), moved);
     }},
    {"move the first column past it", [](SS_Spreadsheet* h, int32_t s) { return ss_move_column(h, 0, s + 1); },
     [](Layout& l, int32_t s) {
         const int moved = l[0];
         l.erase(l.begin());
         l.insert(at(l, s + 1), moved);
     }},
    {"swap it with the last", [](SS_Spreadsheet* h, int32_t s) { return ss_swap_columns(h, s, kColumns - 1); },
     [](Layout& l, int32_t s) { std::swap(l[size_t(s)], l[kColumns - 1]); }},
};

// Edit distance of two byte strings.
size_t distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The longest run of bytes the two strings share.
size_t commonRun(const std::string& a, const std::string& b) {
    size_t best = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) {
            size_t k = 0;
            while (i + k < a.size() && j + k < b.size() && a[i + k] == b[j + k]) ++k;
            best = std::max(best, k);
        }
    return best;
}

// The rows a fuzzy find of a short query (under six bytes: one typo at most)
// keeps, from the column's texts: within one edit of the query and sharing a
// run of half its length with it. The header row is no data.
std::vector<int32_t> fuzzyRowsRead(const std::vector<std::string>& texts, const std::string& query) {
    std::vector<int32_t> rows;
    for (size_t row = 1; row < texts.size(); ++row) {
        const std::string& text = texts[row];
        if (!text.empty() && distance(text, query) <= 1 && commonRun(text, query) >= (query.size() + 1) / 2)
            rows.push_back(int32_t(row));
    }
    return rows;
}

std::vector<int32_t> fuzzyRowsFound(SS_Spreadsheet* h, const std::string& query, int32_t column) {
    std::vector<SS_SearchResult> hits(kRows);
    int count = 0;
    EXPECT_EQ(ss_fuzzy_search_in_column(h, query.c_str(), column, 0.7, SS_FUZZY_MODE_EXACT, 1, hits.data(),
                                        int32_t(hits.size()), &count),
              0)
        << ss_get_last_error(h);
    std::vector<int32_t> rows;
    for (int i = 0; i < count; ++i) rows.push_back(hits[size_t(i)].row);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Which loaded columns had each kind's index before the edits.
using Indexed = std::vector<std::vector<bool>>;

// The indexes stand where the layout puts the columns they were built on,
// current: each kind's export names exactly those columns, no index waits
// for a rebuild, and finds in every column answer as a read of its cells, a
// fuzzy find as a read of its own column's cells.
void expectFollowed(SS_Spreadsheet* h, const Indexed& indexed, const Layout& layout) {
    const auto shows = [&](int32_t column) { return column < int32_t(layout.size()) ? layout[size_t(column)] : -1; };
    const auto had = [&](size_t kind, int32_t column) {
        return shows(column) >= 0 && indexed[kind][size_t(shows(column))];
    };
    const int32_t columns = int32_t(layout.size()) + 1;
    for (size_t kind = 0; kind < std::size(kKinds); ++kind)
        for (int32_t column = 0; column <= columns; ++column)
            EXPECT_EQ(kKinds[kind].has(h, column), had(kind, column))
                << kKinds[kind].name << " index named at column " << column;
    int32_t dirty = -1;
    ASSERT_EQ(ss_has_dirty_indexes(h, &dirty), 0);
    EXPECT_EQ(dirty, 0);
    for (int32_t column = 0; column < columns; ++column) {
        const std::vector<std::string> texts = c_api_test::columnTexts(h, column);
        for (const char* text : {"x10", "c3", "14"})
            EXPECT_EQ(c_api_test::foundRows(h, text, column), c_api_test::rowsHolding(texts, text))
                << "find of " << text << " in column " << column;
        const std::vector<int32_t> found = fuzzyRowsFound(h, "x10", column);
        if (had(kFuzzyKind, column)) {
            EXPECT_FALSE(found.empty());
            EXPECT_EQ(found, fuzzyRowsRead(texts, "x10")) << "fuzzy find in column " << column;
        } else {
            EXPECT_TRUE(found.empty()) << "fuzzy find in column " << column << " answered from another's index";
        }
    }
}

class ColumnEditIndexes : public CApiTest {
protected:
    // The table in memory as the window loads it (every column's basic
    // index), or in pages without indexes; then each kind's index built on
    // its column, with nothing left to rebuild. Which columns have each kind
    // to `indexed`.
    SS_Spreadsheet* load(bool paged, Indexed& indexed) {
        SS_Spreadsheet* h = ss_create();
        handles_.push_back(h);
        const std::string path = writeFile(paged ? "paged.csv" : "table.csv", tableText());
        if (paged) {
            c_api_test::loadPadded(h, path, kRows + 1);
        } else {
            EXPECT_EQ(c_api_test::loadWithIndexes(h, path), 0) << ss_get_last_error(h);
        }
        for (const Kind& kind : kKinds) EXPECT_EQ(kind.build(h, kind.subject), 0) << kind.name << ss_get_last_error(h);
        // The padding of a paged table cleared is a change of column 0.
        rebuildDirty(h);
        for (const Kind& kind : kKinds) {
            indexed.emplace_back();
            for (int32_t column = 0; column < kColumns; ++column) indexed.back().push_back(kind.has(h, column));
            EXPECT_TRUE(indexed.back()[size_t(kind.subject)]) << kind.name;
        }
        return h;
    }
};

TEST_F(ColumnEditIndexes, EveryIndexKindFollowsItsColumnThroughColumnEditsUndoRedoAndRebuild) {
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        Indexed indexed;
        SS_Spreadsheet* h = load(paged, indexed);
        Layout layout(kColumns);
        for (int column = 0; column < kColumns; ++column) layout[size_t(column)] = column;
        expectFollowed(h, indexed, layout);
        for (const Kind& kind : kKinds) {
            SCOPED_TRACE(std::string("around the ") + kind.name + " index");
            for (const Edit& edit : kEdits) {
                SCOPED_TRACE(edit.name);
                Layout after = layout;
                edit.follow(after, kind.subject);
                ASSERT_EQ(edit.run(h, kind.subject), 0) << ss_get_last_error(h);
                {
                    SCOPED_TRACE("made");
                    expectFollowed(h, indexed, after);
                }
                const struct {
                    const char* name;
                    std::function<void()> run;
                    const Layout& layout;
                } steps[] = {
                    {"undone", [&] { ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h); }, layout},
                    {"redone", [&] { ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h); }, after},
                    {"rebuilt", [&] { rebuildDirty(h); }, after},
                    {"undone after the rebuild", [&] { ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h); }, layout},
                };
                for (const auto& step : steps) {
                    SCOPED_TRACE(step.name);
                    step.run();
                    expectFollowed(h, indexed, step.layout);
                }
            }
        }
    }
}

}  // namespace
