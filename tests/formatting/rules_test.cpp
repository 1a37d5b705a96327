// Rule management, the sheet's notifications and the change events.

#include <regex>

#include "formatting/cf_fixture.h"

namespace tamborix::test {
namespace {

// Records what each change event carried. The three lists grow together, so the same position in
// each belongs to the same event and back() is the latest one. The handler also checks the event
// type and that the event cannot be cancelled, so this holds for all events sent in these tests.
class CfEventTest : public CfTest {
protected:
    std::vector<std::string> descriptions;
    std::vector<ChangeType> types;
    std::vector<CellRange> ranges;

    void SetUp() override {
        cf.setChangeHandler([this](const ConditionalFormatChangedEvent& e) {
            descriptions.push_back(e.getDescription());
            types.push_back(e.getChangeType());
            ranges.push_back(e.getRange());
            EXPECT_EQ(e.getType(), spreadsheet::core::EventType::ConditionalFormatChanged);
            EXPECT_FALSE(e.isCancelable());
        });
    }
};

TEST_F(CfEventTest, AddingAndRemovingRulesSendsEventsWithTheRuleId) {
    const std::string id = cf.addRule(rng("A1:B2"), when(Op::IsNotEmpty), fill(kRed), "", 0);
    // The form of a random UUID in lower-case hex: the third group starts with the version digit
    // 4, the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    const auto rule = cf.getAllRules().at(0);
    // An empty description argument is replaced by a text generated from the condition; the second
    // rule shows that a given text is kept.
    EXPECT_EQ(rule.description, "Format cells where value is not empty");
    EXPECT_EQ(rule.columnNames, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(rule.enabled);
    EXPECT_FALSE(rule.stopIfTrue);

    cf.addRule(rng("A1:C3"), when(Op::IsEmpty), fill(kBlue), "mine", 0);
    EXPECT_EQ(cf.getAllRules().at(1).description, "mine");

    // Only rules lying wholly inside the given range go. A1:C3 overlaps A1:B2 but reaches past it
    // and stays.
    cf.removeRulesInRange(rng("A1:B2"));
    ASSERT_EQ(cf.getAllRules().size(), 1u);
    EXPECT_EQ(cf.getAllRules()[0].range, rng("A1:C3"));
    EXPECT_EQ(types, (std::vector<ChangeType>{ChangeType::RuleAdded, ChangeType::RuleAdded, ChangeType::RuleRemoved}));
    EXPECT_EQ(descriptions.back(), "ConditionalFormat RuleRemoved (rule: " + id + ")");
    EXPECT_EQ(ranges.back(), rng("A1:B2"));

    // The rule went with the range above, so its id is now as unknown as the made-up one: the
    // calls return false and the event count stays at three.
    EXPECT_FALSE(cf.removeRule(id));
    EXPECT_FALSE(cf.setRuleEnabled("no-such-id", false));
    EXPECT_FALSE(cf.updateRule("no-such-id", when(Op::IsEmpty), {}));
    EXPECT_EQ(types.size(), 3u) << "unknown ids send nothing";
}

TEST_F(CfEventTest, ChangingRulesReEvaluatesTheirCells) {
    sheet.put("A1", num(5));
    const std::string id = cf.addRule(rng("A1:A3"), when(Op::Equal, {num(4)}), fill(kRed), "", 0);
    EXPECT_EQ(cf.getCellFormat(at("A1")), ConditionalStyle{});

    ASSERT_TRUE(cf.updateRule(id, when(Op::Equal, {num(5)}), fill(kBlue)));
    // The generated description follows the new condition.
    EXPECT_EQ(cf.getAllRules()[0].description, "Format cells where value equals 5");
    EXPECT_EQ(cf.getCellFormat(at("A1")).backgroundColor, kBlue);

    ASSERT_TRUE(cf.setRuleEnabled(id, false));
    EXPECT_EQ(cf.getCellFormat(at("A1")), ConditionalStyle{});
    // A disabled rule is left out of the rules for a cell but is still listed for a range.
    EXPECT_TRUE(cf.getRulesForCell(at("A2")).empty());
    EXPECT_EQ(cf.getRulesForRange(rng("A2")).size(), 1u);
    EXPECT_EQ(types, (std::vector<ChangeType>{ChangeType::RuleAdded, ChangeType::RuleModified,
                                               ChangeType::RuleToggled}));

    // Switched on again first, so that the missing style at the end is due to the clearing and not
    // to a disabled rule.
    ASSERT_TRUE(cf.setRuleEnabled(id, true));
    cf.clearAllRules();
    EXPECT_EQ(types.back(), ChangeType::AllRulesCleared);
    EXPECT_EQ(descriptions.back(), "ConditionalFormat AllRulesCleared");
    EXPECT_TRUE(cf.getAllRules().empty());
    EXPECT_EQ(cf.getCellFormat(at("A1")), ConditionalStyle{});
}

TEST_F(CfEventTest, ColumnTypeChangeDropsOnlyTheRulesCoveringTheColumn) {
    cf.addRule(rng("A1:C3"), when(Op::IsNotEmpty), fill(kRed), "", 0);
    cf.addRule(rng("B5:B9"), when(Op::IsNotEmpty), fill(kRed), "", 0);
    const std::string kept = cf.addRule(rng("C1:D3"), when(Op::IsNotEmpty), fill(kRed), "", 0);
    // Puts both cells in the cache, so that it can be seen which entry the type change drops.
    cf.getCellFormat(at("B1"));
    cf.getCellFormat(at("C1"));

    // Columns count from zero, so 1 is B. A1:C3 and B5:B9 include it and are dropped whole; C1:D3
    // starts one column later and stays.
    cf.onColumnTypeChanged(1);
    ASSERT_EQ(cf.getAllRules().size(), 1u);
    EXPECT_EQ(cf.getAllRules()[0].id, kept);
    EXPECT_EQ(cf.getFormatCache().count(at("B1")), 0u);
    // C1 keeps an entry although one of the dropped rules covered it too.
    EXPECT_EQ(cf.getFormatCache().count(at("C1")), 1u);
    EXPECT_EQ(descriptions.back(), "ConditionalFormat ColumnTypeChanged - Column 1");
    // The event names the column in its description and carries a default range.
    EXPECT_EQ(ranges.back(), CellRange());
}

TEST_F(CfEventTest, CellChangeReEvaluatesOnlyTheChangedCell) {
    // A whole-column rule: an edit must not walk the column.
    cf.setAutoApply(false);
    // Auto-apply is off before this rule is added, as adding it would otherwise evaluate over a
    // million cells. The three reads below then fill the cache, which lets auto-apply be switched
    // on again without a pass over the column.
    const CellRange column = rng("A1:A1048576");
    cf.addRule(column, when(Op::Equal, {CellValue::fromInteger(5)}), fill(kRed), "", 0);
    for (const char* a1 : {"A1", "A2", "A3"}) cf.getCellFormat(at(a1));
    cf.setAutoApply(true);  // the cache is not empty, so nothing is re-applied

    const int readsBefore = sheet.valueReads;
    // The rule compares with the integer 5 and the cell was written as "5.0": the match is by
    // value, not by text.
    sheet.put("A2", CellValue::fromNumberText(5, "5.0"));
    cf.onCellChanged(at("A2"), CellValue(), CellValue::fromNumberText(5, "5.0"));
    EXPECT_EQ(sheet.valueReads - readsBefore, 1);
    // Reading the stored entry through at() evaluates nothing and throws if the entry is missing,
    // so this shows that onCellChanged() itself produced the style.
    EXPECT_EQ(cf.getFormatCache().at(at("A2")).style.backgroundColor, kRed);
    EXPECT_EQ(types.back(), ChangeType::CellValueChanged);
    EXPECT_EQ(ranges.back(), rng("A2"));

    // Outside every rule: nothing happens.
    const size_t events = types.size();
    cf.onCellChanged(at("B2"), CellValue(), num(5));
    EXPECT_EQ(types.size(), events);
    EXPECT_EQ(sheet.valueReads - readsBefore, 1);

    // Without auto-apply the entry goes and is rebuilt on the next read.
    cf.setAutoApply(false);
    sheet.put("A3", num(5));
    // A3 was cached as an empty cell above, so its old entry has no style and has to go.
    cf.onCellChanged(at("A3"), CellValue(), num(5));
    EXPECT_EQ(cf.getFormatCache().count(at("A3")), 0u);
    EXPECT_EQ(cf.getCellFormat(at("A3")).backgroundColor, kRed);
}

TEST_F(CfEventTest, RangeChangeReEvaluatesTheCoveredCells) {
    sheet.put("B2", num(1));
    cf.addRule(rng("B1:B3"), when(Op::IsEmpty), fill(kRed), "", 0);
    EXPECT_EQ(cf.getCellFormat(at("B2")), ConditionalStyle{});
    // No rule covers Z9, but asking for its format still leaves an entry. The range change drops
    // it and does not build it again.
    cf.getCellFormat(at("Z9"));

    // Changes the sheet behind the formatter's back; onRangeChanged() is what tells it.
    sheet.cells.clear();
    const int readsBefore = sheet.valueReads;
    cf.onRangeChanged(rng("A1:Z100"));
    // The changed range has 26 x 100 = 2600 cells, of which three are read.
    EXPECT_EQ(sheet.valueReads - readsBefore, 3) << "only B1:B3 is covered by a rule";
    EXPECT_EQ(cf.getFormatCache().count(at("Z9")), 0u);
    EXPECT_EQ(cf.getFormatCache().at(at("B2")).style.backgroundColor, kRed);
    EXPECT_EQ(types.back(), ChangeType::RangeModified);
    EXPECT_EQ(ranges.back(), rng("A1:Z100"));

    // A cleared range needs no invalidation: the stale entry fails its value check.
    sheet.put("B3", num(2));
    // B3 was cached as empty and red, and put() sends no notice. The entry is still not used,
    // because the cell now holds 2.
    EXPECT_EQ(cf.getCellFormat(at("B3")), ConditionalStyle{});
    sheet.cells.clear();
    cf.onRangeCleared(rng("B3:C4"));
    EXPECT_EQ(cf.getFormatCache().at(at("B3")).style.backgroundColor, kRed);
}

TEST_F(CfTest, RowAndColumnEditsShiftRuleRanges) {
    cf.setAutoApply(false);
    auto add = [&](const char* a1) { return cf.addRule(rng(a1), when(Op::IsNotEmpty), fill(kRed), "", 0); };
    auto rangeOf = [&](const std::string& id) {
        for (const auto& rule : cf.getAllRules())
            if (rule.id == id) return rule.range.toString();
        return std::string("<gone>");
    };
    // The names give zero-based rows with both ends included, so rows 10 to 20 are A11:A21.
    const std::string r10to20 = add("A11:A21");
    const std::string r0to9 = add("A1:A10");
    const std::string r20to30 = add("B21:B31");
    const std::string r8to12 = add("C9:C13");
    const std::string r10to14 = add("D11:D15");

    // Three rows go in before row 10: rows 10 to 20 become 13 to 23, while rows 0 to 9 lie above
    // and keep their place.
    cf.onRowsChanged(10, 3, true);
    EXPECT_EQ(rangeOf(r10to20), "A14:A24");
    EXPECT_EQ(rangeOf(r0to9), "A1:A10");

    cf.onRowsChanged(10, 3, false);  // a deletion undoing it, with a positive count
    EXPECT_EQ(rangeOf(r10to20), "A11:A21");
    // Deletes rows 10 to 14. Rows 20 to 30 move up by five to 15 to 25, and rows 8 to 12 keep just
    // 8 and 9. The flag decides that this is a deletion; the count may have either sign.
    cf.onRowsChanged(10, -5, false);
    EXPECT_EQ(rangeOf(r20to30), "B16:B26");
    EXPECT_EQ(rangeOf(r8to12), "C9:C10");
    EXPECT_EQ(rangeOf(r10to14), "D10:D11") << "a span deleted whole keeps the two rows around the cut";
    EXPECT_EQ(rangeOf(r0to9), "A1:A10");

    // Deleted whole at the top: nothing is left, the rule goes.
    cf.onRowsChanged(0, -20, false);
    EXPECT_EQ(rangeOf(r0to9), "<gone>");

    const std::string cols = add("B1:C2");
    // B and C are columns 1 and 2; two columns inserted at 0 make them 3 and 4, D and E. The
    // stored column names have to move along with the range.
    cf.onColumnsChanged(0, 2, true);
    EXPECT_EQ(rangeOf(cols), "D1:E2");
    for (const auto& rule : cf.getAllRules())
        if (rule.id == cols) {
            EXPECT_EQ(rule.columnNames, (std::vector<std::string>{"D", "E"}));
        }
}

TEST_F(CfTest, StructuralEditsEmptyTheCacheAndReapply) {
    sheet.put("A5", num(1));
    cf.addRule(rng("A1:A3"), when(Op::IsNotEmpty), fill(kRed), "", 0);
    // Z1 is outside the rule, so its entry would make the count below four if the cache were not
    // emptied first.
    cf.getCellFormat(at("Z1"));
    sheet.cells.clear();
    // The fake sheet does not move its cells, so the test puts the value in its new place before
    // reporting the insertion.
    sheet.put("A6", num(1));  // the row moved down by 3 with the insertion
    cf.onRowsChanged(0, 3, true);
    EXPECT_EQ(cf.getFormatCache().size(), 3u) << "A4:A6 evaluated again, nothing else";
    EXPECT_EQ(cf.getFormatCache().at(at("A6")).style.backgroundColor, kRed);
}

TEST_F(CfTest, SettingsAndStatistics) {
    cf.setAutoApply(false);
    const std::string a = cf.addRule(rng("A1:B10"), when(Op::IsNotEmpty), fill(kRed), "", 0);
    cf.addRule(rng("B1:C2"), when(Op::IsNotEmpty), fill(kRed), "", 0);
    const std::string off = cf.addRule(rng("Z1:Z100"), when(Op::IsNotEmpty), fill(kRed), "", 0);
    cf.setRuleEnabled(off, false);
    EXPECT_TRUE(cf.getFormatCache().empty());

    // Turning auto-apply on with an empty cache evaluates every enabled rule.
    cf.setAutoApply(true);
    auto stats = cf.getStatistics();
    EXPECT_EQ(stats.totalRules, 3);
    EXPECT_EQ(stats.enabledRules, 2);
    // Covered cells are summed per enabled rule: 20 for A1:B10 and 4 for B1:C2. B1 and B2 lie in
    // both and have one cache entry each, which leaves 22. The disabled rule counts in the total
    // only.
    EXPECT_EQ(stats.coveredCells, 24);
    EXPECT_EQ(stats.cachedCells, 22);
    // Sorted so that the comparison does not depend on the order of the columns.
    std::sort(stats.columns.begin(), stats.columns.end());
    EXPECT_EQ(stats.columns, (std::vector<std::string>{"A", "B", "C"}));

    // Changing the index manager, even to none, empties the cache, and auto-apply does not fill it
    // again here.
    cf.setIndexManager(nullptr);
    EXPECT_TRUE(cf.getFormatCache().empty());
    (void)a;
}

TEST(SpreadsheetEventTest, OnlyCancelableEventsCanBeCancelled) {
    // A minimal concrete event; the inherited constructor takes whether the event can be
    // cancelled.
    struct Probe : spreadsheet::core::BaseSpreadsheetEvent {
        using BaseSpreadsheetEvent::BaseSpreadsheetEvent;
        spreadsheet::core::EventType getType() const override { return spreadsheet::core::EventType::CellChanged; }
        std::string getDescription() const override { return "probe"; }
    };
    Probe cancelable(true), fixed(false);
    cancelable.cancel();
    fixed.cancel();
    EXPECT_TRUE(cancelable.isCancelled());
    EXPECT_FALSE(fixed.isCancelled());
    // Read after both events were made, so their timestamps are expected not to lie past it.
    const int64_t now = spreadsheet::core::currentEventTimestamp();
    EXPECT_LE(fixed.getTimestamp(), now);
    EXPECT_GT(fixed.getTimestamp(), now - 5);
    EXPECT_GT(fixed.getTimestamp(), 1600000000);
}

}  // namespace
}  // namespace tamborix::test
