// Named ranges: the name and reference patterns, the table's operations,
// position queries, statistics and the line form.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "spreadsheet/api/services/named_ranges_service.h"

namespace {

using spreadsheet::api::services::NamedRangesService;
using spreadsheet::api::services::NamedRangeStatistics;
using spreadsheet::core::types::parseCellAddress;

// Takes a copy to sort, since the service's name order is not something these tests rely on. The
// comparison is by byte, so "Revenue" comes before "sales".
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(NamedRangesTest, NamesAndReferencesAreCheckedAgainstTheirPatterns) {
    // Surrounding blanks are trimmed before the check. A1B passes because letters follow the
    // digits, so it does not have the shape of a cell address.
    for (const char* name : {"_total", "Q1.2024", "A1B", "Sales", "x", "Revenue_2024", " padded\t"})
        EXPECT_TRUE(NamedRangesService::isValidName(name)) << name;
    // Letters followed by digits are refused in either case, as are certain words such as sum and
    // Pi. E falls under the words, not under a length rule, since x is accepted above. Bytes
    // outside ASCII are refused too.
    for (const char* name : {"", "  ", "1st", "A1", "ab12", "ZZ99", "my name", "sum", "E", "true", "Pi", "a-b",
                             "Umsatz\xC3\xA4", "name!"})
        EXPECT_FALSE(NamedRangesService::isValidName(name)) << name;

    // Whole columns, whole rows and a sheet prefix with a space all pass, and the corners may come
    // in reverse order, as in C5:A1.
    for (const char* reference : {"A1", "a1:c5", "Sheet1!B2:D4", "A:C", "1:10", "ZZ1048576", "My Sheet!a:a", "C5:A1"})
        EXPECT_TRUE(NamedRangesService::isValidReference(reference)) << reference;
    // Both sides of the colon must be of the same kind, so A1:B and 1:A fail. A lone column or row
    // fails too, and unlike names, references are not trimmed here.
    for (const char* reference : {"", "!A1", "A1:", "A1:B", "R1C1", "Sheet1!", "A1:B2:C3", "1:A", "A", "12",
                                  " A1", "A1\n", "A:1"})
        EXPECT_FALSE(NamedRangesService::isValidReference(reference)) << reference;
}

TEST(NamedRangesTest, TableKeepsTrimmedCaseSensitiveNames) {
    NamedRangesService service;
    EXPECT_TRUE(service.addNamedRange(" Sales ", "b2:d4"));
    EXPECT_TRUE(service.hasNamedRange("Sales"));
    EXPECT_FALSE(service.hasNamedRange("sales"));
    EXPECT_EQ(service.getNamedRange("Sales"), "b2:d4");  // kept as given
    // Adding a name that exists is refused and leaves the stored reference alone; changing it
    // takes updateNamedRange.
    EXPECT_FALSE(service.addNamedRange("Sales", "A1"));
    EXPECT_EQ(service.getNamedRange("Sales"), "b2:d4");
    EXPECT_TRUE(service.addNamedRange("sales", "A1"));
    EXPECT_FALSE(service.addNamedRange("Other", "A1:"));
    // An absent name reads as an empty string, so hasNamedRange is the clearer way to ask whether
    // it exists.
    EXPECT_EQ(service.getNamedRange("Other"), "");

    EXPECT_TRUE(service.updateNamedRange("Sales ", "C1:C9"));
    EXPECT_FALSE(service.updateNamedRange("Sales", "bad ref"));
    EXPECT_FALSE(service.updateNamedRange("Absent", "A1"));
    EXPECT_EQ(service.getNamedRange("Sales"), "C1:C9");

    // Renaming a name to itself counts as a failure, as does a new name shaped like a cell
    // address.
    EXPECT_FALSE(service.renameNamedRange("Sales", "Sales"));
    EXPECT_FALSE(service.renameNamedRange("Sales", "sales"));  // taken
    EXPECT_FALSE(service.renameNamedRange("Sales", "B12"));
    EXPECT_FALSE(service.renameNamedRange("Absent", "Fresh"));
    EXPECT_TRUE(service.renameNamedRange("Sales", "Revenue"));
    EXPECT_EQ(service.getNamedRange("Revenue"), "C1:C9");
    EXPECT_FALSE(service.hasNamedRange("Sales"));
    EXPECT_EQ(sorted(service.getNames()), (std::vector<std::string>{"Revenue", "sales"}));

    // Removal trims the name as adding does. The second call finds nothing left and returns false.
    EXPECT_TRUE(service.removeNamedRange(" sales"));
    EXPECT_FALSE(service.removeNamedRange("sales"));
    service.clearAll();
    EXPECT_TRUE(service.getTable().empty());
}

TEST(NamedRangesTest, PositionQueriesUseRangesAndSkipOtherReferences) {
    NamedRangesService service;
    service.addNamedRange("Block", "B2:D4");
    service.addNamedRange("Corner", "E5");
    service.addNamedRange("Rows", "1:100");
    service.addNamedRange("Cols", "A:Z");
    service.addNamedRange("Other", "Sheet2!B2:D4");

    // D4 is the last cell of Block and E5 is Corner, so one shared cell is enough. Rows and Cols
    // would cover these cells too, but whole-row, whole-column and sheet-qualified references are
    // left out.
    EXPECT_EQ(sorted(service.findIntersecting("D4:E5")), (std::vector<std::string>{"Block", "Corner"}));
    EXPECT_EQ(service.findIntersecting("A1:A9"), std::vector<std::string>{});
    EXPECT_EQ(service.findIntersecting("e5"), std::vector<std::string>{"Corner"});
    // Text that cannot be read as a range gives an empty list, not an error.
    EXPECT_TRUE(service.findIntersecting("not a range").empty());
    EXPECT_EQ(service.findContaining(parseCellAddress("B2")), std::vector<std::string>{"Block"});
    // E4 is one column right of Block and one row above Corner.
    EXPECT_TRUE(service.findContaining(parseCellAddress("E4")).empty());

    NamedRangesService counted;
    counted.addNamedRange("One", "A1");
    counted.addNamedRange("Two", "A1:B2");
    counted.addNamedRange("Rows", "1:5");
    // The expected counts are given by position, so their order must follow the fields of the
    // struct.
    EXPECT_EQ(counted.getStatistics(), (NamedRangeStatistics{3, 2, 1, 1, 1}));
}

TEST(NamedRangesTest, LinesRoundTripAndRefuseExtraEquals) {
    NamedRangesService service;
    EXPECT_TRUE(service.importLines({}));
    // A refused line makes the result false but does not stop the import or roll it back: X and Z
    // are stored. Both sides of the equals sign are trimmed first, which lets " C1:C4 " through.
    EXPECT_FALSE(service.importLines({"X=A1", "Y=B1=C1", "Z = C1:C4 ", "bad name=A1"}));
    EXPECT_EQ(service.getAllNamedRanges(),
              (spreadsheet::api::services::NamedRangeTable{{"X", "A1"}, {"Z", "C1:C4"}}));

    service.addNamedRange("Rows", "1:10");
    const std::vector<std::string> lines = service.exportLines();
    EXPECT_EQ(sorted(lines), (std::vector<std::string>{"Rows=1:10", "X=A1", "Z=C1:C4"}));
    // This is a copy, so it keeps its entries when the table is cleared. Without the clearing, the
    // final comparison would hold even if the import did nothing.
    const auto before = service.getAllNamedRanges();
    service.clearAll();
    EXPECT_TRUE(service.importLines(lines));
    EXPECT_EQ(service.getAllNamedRanges(), before);
}

}  // namespace
