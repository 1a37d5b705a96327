// The search service: find, find-next with wrap-around and replace, with and
// without case, on whole cells, on texts whose lower-case forms differ in
// length, through a search range and through a column index.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spreadsheet/api/services/search_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::services::SearchOptions;
using spreadsheet::api::services::SearchService;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::Sheet;
using tamborix::test::errorOf;

CellValue T(const std::string& text) { return CellValue::fromText(text); }

SearchOptions options(bool matchCase, bool entireCell, int32_t direction = 0) {
    SearchOptions o;
    o.matchCase = matchCase;
    o.matchEntireCell = entireCell;
    o.direction = direction;
    return o;
}

struct Fixture {
    std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>("S");
    SearchService service;

    Fixture() {
        service.initialize();
        service.setActiveSheet(sheet);
    }
    void put(const std::string& a1, const std::string& text) { sheet->setCellValue(parseCellAddress(a1), T(text)); }
    std::vector<std::string> found(const std::string& text, const SearchOptions& o) {
        auto result = service.findAll(text, o);
        EXPECT_TRUE(result.isOk()) << errorOf(result);
        std::vector<std::string> out;
        if (result.isOk())
            for (const CellAddress& a : result.value()) out.push_back(a.toString());
        return out;
    }
    std::string text(const std::string& a1) { return sheet->getCellValue(parseCellAddress(a1)).toString(); }
};

using Found = std::vector<std::string>;

}  // namespace

TEST(SearchService, FindAllByCaseAndWholeCell) {
    Fixture f;
    f.put("B2", "Banana");
    f.put("A1", "Anna");
    f.put("C1", "x");
    f.put("A3", "İzmir");         // İ lower-cases to a one-byte i
    f.put("B3", "200 \u212A");    // the Kelvin sign lower-cases to k
    struct Case {
        const char* text;
        SearchOptions options;
        Found expected;
    } cases[] = {
        {"an", options(false, false), {"A1", "B2"}},
        {"an", options(true, false), {"B2"}},
        {"anna", options(false, true), {"A1"}},
        {"anna", options(true, true), {}},
        {"Anna", options(true, true), {"A1"}},
        {"ZMI", options(false, false), {"A3"}},
        {"izmir", options(false, true), {"A3"}},
        {"izmir", options(true, true), {}},
        {"200 k", options(false, true), {"B3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(f.found(c.text, c.options), c.expected) << c.text;

    SearchOptions noValues = options(false, false);
    noValues.searchValues = false;
    EXPECT_EQ(f.found("an", noValues), Found{});
    EXPECT_EQ(errorOf(f.service.findAll("", options(false, false))), "Search text cannot be empty");
}

TEST(SearchService, SearchRangeLimitsTheSearchUntilReset) {
    Fixture f;
    f.put("A1", "hit");
    f.put("C3", "hit");
    f.service.setUseIndex(true);
    f.service.setSearchRange(parseCellRange("B2:D4"));
    EXPECT_EQ(f.found("hit", options(false, false)), Found{"C3"});
    // The range stays across rebinding.
    f.service.setActiveSheet(f.sheet);
    EXPECT_EQ(f.found("hit", options(false, false)), Found{"C3"});
    f.service.resetSearchRange();
    EXPECT_EQ(f.found("hit", options(false, false)), (Found{"A1", "C3"}));
}

TEST(SearchService, FindFirstWrapsAroundInBothDirections) {
    Fixture f;
    f.put("A1", "m");
    f.put("C1", "m");
    f.put("B2", "m");
    f.put("C3", "other");
    struct Case {
        const char* start;
        int32_t direction;
        const char* expected;
    } cases[] = {
        {"A1", 0, "C1"}, {"C1", 0, "B2"}, {"B2", 0, "A1"},  // forward, last match wraps to the first
        {"B2", 1, "C1"}, {"A1", 1, "B2"},                   // backward, first match wraps to the last
        {"C3", 0, "A1"}, {"C3", 1, "B2"},
    };
    for (const Case& c : cases) {
        auto result = f.service.findFirst("m", parseCellAddress(c.start), options(false, false, c.direction));
        ASSERT_TRUE(result.isOk()) << c.start << ": " << errorOf(result);
        EXPECT_EQ(result.value().toString(), c.expected) << c.start << " direction " << c.direction;
    }
    // The start cell is never a match.
    EXPECT_EQ(errorOf(f.service.findFirst("other", parseCellAddress("C3"), options(false, false))), "No match found");
    // A start outside the searched area: forward from its top, backward from its end.
    f.service.setSearchRange(parseCellRange("B1:C3"));
    EXPECT_EQ(f.service.findFirst("m", parseCellAddress("A2"), options(false, false, 0)).value().toString(), "C1");
    EXPECT_EQ(f.service.findFirst("m", parseCellAddress("A2"), options(false, false, 1)).value().toString(), "B2");
}

TEST(SearchService, ReplaceInCellAndReplaceAll) {
    Fixture f;
    f.put("A1", "banana");
    f.put("A2", "Banana split");
    f.sheet->setCellValue(parseCellAddress("A3"), CellValue::fromInteger(12));
    f.put("A4", "İİstanbul");
    f.put("A5", "\u212A\u212A or k");

    // One cell: the first match only, case as asked.
    ASSERT_TRUE(f.service.replaceInCell(parseCellAddress("A1"), "A", "o", options(false, false)).value());
    EXPECT_EQ(f.text("A1"), "bonana");
    EXPECT_FALSE(f.service.replaceInCell(parseCellAddress("A1"), "A", "o", options(true, false)).value());
    // Positions found in the lower-cased text land on the cell's own text.
    ASSERT_TRUE(f.service.replaceInCell(parseCellAddress("A4"), "STAN", "-", options(false, false)).value());
    EXPECT_EQ(f.text("A4"), "İİ-bul");
    // A number becomes the text it was turned into.
    ASSERT_TRUE(f.service.replaceInCell(parseCellAddress("A3"), "1", "9", options(false, false)).value());
    EXPECT_EQ(f.sheet->getCellValue(parseCellAddress("A3")), T("92"));
    // The whole cell must equal the find text.
    EXPECT_FALSE(f.service.replaceInCell(parseCellAddress("A2"), "banana", "x", options(false, true)).value());
    EXPECT_EQ(errorOf(f.service.replaceInCell(parseCellAddress("A2"), "", "x", options(false, false))),
              "Find text cannot be empty");

    // Every match of every matching cell.
    auto count = f.service.replaceAll("an", "AN", options(false, false));
    ASSERT_TRUE(count.isOk()) << errorOf(count);
    EXPECT_EQ(count.value(), 2);
    EXPECT_EQ(f.text("A1"), "bonANa");
    EXPECT_EQ(f.text("A2"), "BANANa split");
    ASSERT_EQ(f.service.replaceAll("k", "K", options(false, false)).value(), 1);
    EXPECT_EQ(f.text("A5"), "KK or K");
}

TEST(SearchService, NotReadyWithoutASheet) {
    SearchService service;
    EXPECT_EQ(errorOf(service.findAll("x", options(false, false))), "SearchService not ready: no active sheet");
    service.initialize();
    EXPECT_EQ(errorOf(service.replaceAll("x", "y", options(false, false))), "SearchService not ready: no active sheet");
    auto sheet = std::make_shared<Sheet>("S");
    service.setActiveSheet(sheet);
    EXPECT_TRUE(service.isReady());
    service.dispose();
    EXPECT_FALSE(service.isReady());
}

// With an index on a column, its candidates are still held to the options.
TEST(SearchService, IndexedColumnAnswersAsTheScanDoes) {
    Fixture f;
    f.put("A1", "Anna");
    f.put("A2", "banana");
    f.put("A3", "ANNA");
    f.put("B1", "anna");
    auto manager = f.sheet->getIndexManager();
    ASSERT_NE(manager, nullptr);
    manager->buildIndex(0, f.sheet->getColumnValues(0), 2);
    for (int i = 0; i < 500 && (manager->isAnyBuilding() || !manager->hasIndex(0)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(manager->hasIndex(0));
    f.service.setUseIndex(true);
    ASSERT_TRUE(f.service.canUseIndex());

    EXPECT_EQ(f.found("anna", options(false, true)), (Found{"A1", "B1", "A3"}));
    EXPECT_EQ(f.found("ANNA", options(true, true)), Found{"A3"});
    EXPECT_EQ(f.found("nan", options(false, false)), Found{"A2"});
}
