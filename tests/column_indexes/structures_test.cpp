// The value structures: text keys, the key index, text blocks, the range and
// boolean indexes, their byte forms and their lookups against plain scans.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <random>

#include "index_values.h"
#include "spreadsheet/services/indexing/art_index.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/indexing/mtree_index.h"
#include "support/messages.h"

using namespace spreadsheet::services::indexing;
using namespace index_test;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::TimeOfDay;
using tamborix::test::messageOf;

namespace {

// Turns a string of hex digits into bytes, two digits at a time, so "0415" gives 04 and 15. The
// loop needs a full pair, so an odd last digit is dropped without notice, and a pair that does not
// start with a hex digit makes std::stoul throw. Expected forms are written as adjacent literals,
// one per field, which the language joins before the call.
Bytes hex(const std::string& digits) {
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

// A key packs three 16-bit units into its top 48 bits and leaves the low 16 zero. "Apple" gives a,
// p and the p at index 2, so 0061 0070 0070 0000. A unit the text is too short to have is FFFF:
// "Ab" has no middle unit of its own, and "" has none of the three.
TEST(TextKey, FirstSecondAndMiddleUnitOfTheLowerCasedText) {
    EXPECT_EQ(textKey("Apple"), 0x0061007000700000ull);
    EXPECT_EQ(textKey("Ab"), 0x00610062FFFF0000ull);
    EXPECT_EQ(textKey("a"), 0x0061FFFFFFFF0000ull);
    EXPECT_EQ(textKey(""), 0xFFFFFFFFFFFF0000ull);
    EXPECT_EQ(textKey("ÄB"), textKey("äb"));            // non-ASCII lower-casing
    // The emoji lies outside the basic plane and takes two UTF-16 units, D83D and DE00. Shifting
    // by 48 leaves just the first of them.
    EXPECT_EQ(textKey("😀x") >> 48, 0xD83Du);             // UTF-16 units, not code points
}

// A lookup answers with candidates, not matches, so callers must still compare the texts. "appxe"
// comes back for "apple" because both have the units a, p, p, while "avocado" differs at the
// second unit.
TEST(ARTIndexTest, CandidatesShareTheKeyOrTheFirstUnit) {
    ARTIndex index;
    index.build(texts({"Apple", "APPLE", "appxe", "avocado", "", "banana", "a"}));
    EXPECT_EQ(sorted(index.searchText("apple")), (Rows{0, 1, 2}));
    // A query of one unit widens to every text starting with that unit, so "A" also finds
    // "avocado", whose full key is different.
    EXPECT_EQ(sorted(index.searchText("A")), (Rows{0, 1, 2, 3, 6}));
    EXPECT_EQ(index.searchText(""), Rows{});
    // A non-empty query gives every held row, even those that have nothing in common with "x". Row
    // 4 is absent because empty texts get no entry, and an empty query gives no rows at all.
    EXPECT_EQ(sorted(index.allRows("x")), (Rows{0, 1, 2, 3, 5, 6}));
    EXPECT_EQ(index.allRows(""), Rows{});

    // A column of nothing but empty texts builds to an index without entries, and lookups on it
    // must answer with no rows.
    ARTIndex empty;
    empty.build(texts({"", ""}));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.searchText("a"), Rows{});
    EXPECT_EQ(empty.searchTextKey("a"), Rows{});
}

TEST(ARTIndexTest, ByteFormIsExactAndRoundTrips) {
    ARTIndex index;
    index.build(texts({"b", "a"}));
    const Bytes bytes = index.serialize();
    // Fields are big-endian: eight bytes of magic and version, an eight-byte count, then all keys,
    // then all rows. The keys ascend and the rows follow their keys, so "a" from row 1 comes
    // before "b" from row 0.
    EXPECT_EQ(bytes, hex("4152540000000001" "0000000000000002"
                         "0061FFFFFFFF0000" "0062FFFFFFFF0000"
                         "0000000000000001" "0000000000000000"));
    ARTIndex back;
    back.deserialize(bytes);
    EXPECT_EQ(back.keys(), index.keys());
    EXPECT_EQ(back.rows(), index.rows());
}

TEST(ARTIndexTest, MalformedFormsAreRefused) {
    ARTIndex index;
    index.build(texts({"x", "y"}));
    const Bytes good = index.serialize();
    struct Case {
        Bytes bytes;
        const char* message;
    };
    // Each damaged copy changes one header byte: byte 0 belongs to the magic, byte 7 is the low
    // byte of the version, and byte 8 is the top byte of the count. The last makes the count
    // 0x7F00000000000002, far beyond the 32 bytes that follow the header.
    Bytes badMagic = good;
    badMagic[0] = 0x42;
    Bytes badVersion = good;
    badVersion[7] = 2;
    Bytes hugeCount = good;
    hugeCount[8] = 0x7F;
    // The two cut forms end on either side of a boundary: 15 bytes is one short of the 16-byte
    // header, and 16 + 16 bytes holds the header and both keys but no rows.
    const std::vector<Case> cases = {
        {Bytes(good.begin(), good.begin() + 15), "Invalid ART index data: too short"},
        {badMagic, "Invalid ART index data: bad magic number"},
        {badVersion, "Unsupported ART index version"},
        {hugeCount, "Invalid ART index data: truncated keys"},
        {Bytes(good.begin(), good.begin() + 16 + 16), "Invalid ART index data: truncated rows"},
    };
    for (const Case& c : cases) {
        ARTIndex target;
        EXPECT_EQ(messageOf([&] { target.deserialize(c.bytes); }), c.message);
    }
}

// The last argument of build is added to each index in the answers, so the texts at 2, 5 and 7 are
// reported as 642, 645 and 647.
TEST(MTreeIndexTest, BlockSearchesIgnoreCaseAndAddTheFirstRow) {
    std::vector<CellValue> values(10, num(1));
    values[2] = text("Foo");
    values[5] = text("foo");
    values[7] = text("FOOD");
    values[8] = text("");
    MTreeIndex block;
    block.build(std::make_shared<const std::vector<CellValue>>(values), 0, values.size(), 640);
    EXPECT_EQ(sorted(block.search("FOO")), (Rows{642, 645}));
    EXPECT_EQ(sorted(block.searchPrefix("fo")), (Rows{642, 645, 647}));
    EXPECT_EQ(block.search(""), Rows{});
    // search compares whole texts, so "fo" finds nothing here although searchPrefix finds three
    // rows for it.
    EXPECT_EQ(block.search("fo"), Rows{});
    // Only the three non-empty texts count as entries; the seven other cells are numbers or the
    // empty text.
    EXPECT_EQ(block.entryCount(), 3);
    EXPECT_TRUE(block.rootIsLeaf());
}

TEST(MTreeIndexTest, LargeBlocksBuildRoutingLevelsAndStillFindEveryText) {
    std::vector<CellValue> values;
    for (int i = 0; i < 5000; ++i) values.push_back(text("t" + std::to_string(i % 2500)));
    MTreeIndex block;
    block.build(std::make_shared<const std::vector<CellValue>>(values), 0, values.size(), 0);
    // The counts pin the fan-out: 5000 entries at 64 to a leaf need 79 leaves, and 79 leaves at 32
    // to a node need three routing nodes below the root. Changing either capacity changes these
    // numbers.
    EXPECT_EQ(block.leafCount(), 79u);
    EXPECT_EQ(block.routingNodeCount(), 4u);  // three of 32 leaves, one root above them
    EXPECT_FALSE(block.rootIsLeaf());
    // Texts repeat after 2500 rows, so "t17" stands at 17 and 2517, and a search has to collect
    // both.
    EXPECT_EQ(sorted(block.search("T17")), (Rows{17, 2517}));
}

TEST(RangeIndexTest, SummaryFieldsFollowTheScalingAndBucketRules) {
    RangeIndex sevens;
    sevens.build({num(7), num(7)}, 3);
    EXPECT_EQ(sevens.minScaled, 7000u);
    EXPECT_EQ(sevens.maxScaled, 7000u);
    // With minimum and maximum equal there is no width to divide by, and the mask is just bit 0.
    EXPECT_EQ(sevens.bucketMask, 1u);

    RangeIndex spread;
    spread.build({num(0), text("x"), num(5), CellValue(), num(10)}, 3);
    // Values 0, 5 and 10 set bits 0, 7 and 15. This fits a position scaled to 15 and cut down: 5
    // of 10 gives 7.5, hence bit 7. The text and the empty cell set no bit and get no row.
    EXPECT_EQ(spread.bucketMask, 0x8081u);
    EXPECT_EQ(spread.rows(), (Rows{0, 2, 4}));

    // Scaling multiplies by 1000 and keeps 32 bits, so -1.5 becomes -1500, which wraps to
    // 4294967296 - 1500. A result out of range, or a NaN, gives 2147483648 instead.
    EXPECT_EQ(RangeIndex::scaled(-1.5), 4294965796u);
    EXPECT_EQ(RangeIndex::scaled(5e9), 2147483648u);
    EXPECT_EQ(RangeIndex::scaled(std::nan("")), 2147483648u);
}

TEST(RangeIndexTest, ByteFormKeepsTheLow28BitsOfTheMaximumAndTheTopMaskBits) {
    RangeIndex index;
    index.build({num(300), num(-1.5)}, 3);
    const Bytes bytes = index.serialize();
    ASSERT_EQ(bytes.size(), 13u + 24);
    // The second word shares its bits: the upper 28 hold the maximum, 300000 or 0x493E0, and the
    // lowest four hold the top four bits of the mask, here 8. Then come the value type in one byte
    // and the entry count in four.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 13), hex("FFFFFA24" "00493E08" "03" "00000002"));
    RangeIndex back;
    back.deserialize(bytes);
    EXPECT_EQ(back.maxScaled, 300000u);
    // Just the top four mask bits are stored, so reading back can restore bits 12 to 15 and leaves
    // the others clear.
    EXPECT_EQ(back.bucketMask, 0x8000u);
    EXPECT_EQ(back.values(), index.values());
    EXPECT_EQ(back.rows(), index.rows());

    RangeIndex big;
    big.build({num(300000), num(1)}, 3);
    RangeIndex bigBack;
    bigBack.deserialize(big.serialize());
    // 300000 scales to 300000000, which needs more than 28 bits. The form loses 2^28, and 31564544
    // is read back, so a maximum taken from a byte form may be too low.
    EXPECT_EQ(bigBack.maxScaled, 300000000u - 268435456u);
}

TEST(RangeIndexTest, ShortAndCutFormsGiveEmptyIndexesWithoutErrors) {
    RangeIndex index;
    index.build({num(1), num(2)}, 5);
    const Bytes full = index.serialize();
    // Every proper prefix is tried, so a cut inside the header, the readings or the rows must
    // leave no partial entries. The value type is the byte at offset 8: it is known once nine
    // bytes are present, and until then the type reads as 3.
    for (size_t length = 0; length < full.size(); ++length) {
        RangeIndex back;
        back.deserialize(full.data(), length);
        EXPECT_TRUE(back.values().empty()) << length;
        EXPECT_TRUE(back.rows().empty()) << length;
        EXPECT_EQ(back.valueType, length <= 8 ? 3 : 5) << length;
    }
}

TEST(RangeIndexTest, LookupsEqualAScanForNumbersAndDates) {
    // The fixed seed makes a failure repeatable. About a tenth of the cells are the text "5" and a
    // tenth are empty, so an index that read text as numbers would differ from the scan.
    std::mt19937 random(7);
    std::vector<CellValue> values;
    for (int i = 0; i < 400; ++i) {
        const int pick = static_cast<int>(random() % 10);
        values.push_back(pick == 0 ? text("5") : pick == 1 ? CellValue() : num(static_cast<double>(random() % 20)));
    }
    RangeIndex index;
    index.build(values, 3);
    for (double lo = -1; lo <= 21; lo += 3) {
        // The upper bound starts two below the lower one, so the first range for each lo is
        // inverted and must find nothing. Bounds of -1 and 20 also lie outside the values, which
        // run from 0 to 19.
        for (double hi = lo - 2; hi <= 21; hi += 4) {
            Rows expected;
            Rows exact;
            for (size_t i = 0; i < values.size(); ++i) {
                if (!values[i].isNumber()) continue;
                const double v = values[i].asNumber();
                if (lo <= v && v <= hi) expected.push_back(i);
                if (v == lo) exact.push_back(i);
            }
            // The answers are compared without sorting, so both lookups must also return their
            // rows in ascending order.
            EXPECT_EQ(index.searchRange(num(lo), num(hi)), expected) << lo << ".." << hi;
            EXPECT_EQ(index.searchExact(num(lo)), exact) << lo;
        }
    }
    // A search value of another kind finds nothing instead of raising.
    EXPECT_EQ(index.searchExact(text("5")), Rows{});

    // Date, time and date-time bounds are read the way the column was built.
    RangeIndex dates;
    dates.build({CellValue::fromDate(Date{2024, 1, 31}), CellValue::fromDate(Date{2024, 2, 1}),
                 CellValue::fromDate(Date{2024, 3, 1}), CellValue::fromDate(Date{2024, 2, 30})},
                5);
    EXPECT_EQ(dates.rows(), (Rows{0, 1, 2}));  // the impossible date is not indexed
    EXPECT_EQ(dates.searchRange(CellValue::fromDate(Date{2024, 2, 1}), CellValue::fromDate(Date{2024, 12, 31})),
              (Rows{1, 2}));
    EXPECT_EQ(dates.searchExact(CellValue::fromDate(Date{2024, 1, 31})), Rows{0});
    RangeIndex times;
    times.build({CellValue::fromTime(TimeOfDay{8, 0, 0}), CellValue::fromTime(TimeOfDay{12, 30, 0})}, 6);
    EXPECT_EQ(times.searchRange(CellValue::fromTime(TimeOfDay{9, 0, 0}), CellValue::fromTime(TimeOfDay{13, 0, 0})),
              Rows{1});
    RangeIndex stamps;
    stamps.build({CellValue::fromDateTime(DateTime{2024, 1, 1, 6, 0, 0}),
                  CellValue::fromDateTime(DateTime{2024, 1, 1, 18, 0, 0})},
                 7);
    // Both stamps fall on the same day, so finding only the 18:00 one shows that the time of day
    // takes part in the comparison.
    EXPECT_EQ(stamps.searchRange(CellValue::fromDateTime(DateTime{2024, 1, 1, 12, 0, 0}),
                                 CellValue::fromDateTime(DateTime{2024, 1, 2, 0, 0, 0})),
              Rows{1});
}

TEST(BoolIndexTest, BuildSearchAndByteForm) {
    BoolIndex index;
    index.build({CellValue::fromBoolean(true), CellValue(), CellValue::fromBoolean(false), CellValue::fromBoolean(true)});
    EXPECT_EQ(index.trueRows, (Rows{0, 3}));
    EXPECT_EQ(index.falseRows, Rows{2});
    // The count covers all four cells, the empty one included, so it can exceed the true and false
    // rows together.
    EXPECT_EQ(index.valueCount, 4u);
    // The text "true" is not converted to a flag; a search value of another kind, or an empty one,
    // finds no rows.
    EXPECT_EQ(index.search(text("true")), Rows{});
    EXPECT_EQ(index.search(CellValue()), Rows{});
    EXPECT_EQ(index.memoryUsage(), 64u);

    const Bytes bytes = index.serialize();
    // Unlike the text key and range forms, this one is little-endian, in 32-bit words: the value
    // count 4, two true rows 0 and 3, then one false row 2.
    EXPECT_EQ(bytes, hex("04000000" "02000000" "00000000" "03000000" "01000000" "02000000"));
    BoolIndex back;
    back.deserialize(bytes);
    EXPECT_EQ(back.trueRows, index.trueRows);
    EXPECT_EQ(back.falseRows, index.falseRows);
    EXPECT_EQ(back.valueCount, 4u);

    // A rebuild starts from nothing.
    index.build({CellValue::fromBoolean(false)});
    EXPECT_EQ(index.trueRows, Rows{});
    EXPECT_EQ(index.falseRows, Rows{0});
}

TEST(BoolIndexTest, MalformedFormsAreRefusedAndLeaveTheIndexAsItWas) {
    // Each form breaks off in a later field: 11 bytes is below the 12 that three counts take; two
    // true rows are announced with room for one; one byte remains for the false count; one false
    // row is announced and none follows.
    const std::vector<std::pair<Bytes, const char*>> cases = {
        {hex("0400000002000000000000"), "Invalid BoolIndex data: too short"},
        {hex("040000000200000000000000"), "Invalid BoolIndex data: unexpected end while reading true rows"},
        {hex("04000000010000000000000000"), "Invalid BoolIndex data: unexpected end while reading false count"},
        {hex("0400000000000000" "01000000"), "Invalid BoolIndex data: unexpected end while reading false rows"},
    };
    for (const auto& [bytes, message] : cases) {
        BoolIndex index;
        // The index starts with an entry so that a refused form can be seen to leave it alone;
        // deserialize must not let go of the old rows before the new form has proved complete.
        index.build({CellValue::fromBoolean(true)});
        EXPECT_EQ(messageOf([&] { index.deserialize(bytes); }), message);
        EXPECT_EQ(index.trueRows, Rows{0});
    }
}

namespace {

// Big-endian words of a byte form from `at` on.
std::vector<uint64_t> wordsAt(const Bytes& bytes, size_t at, size_t count, size_t width) {
    // Each word is built by shifting in one byte at a time, so the bytes 00 00 01 02 give 258. The
    // width may be at most 8, and bytes.at throws if the form is shorter than asked for.
    std::vector<uint64_t> out;
    for (size_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        for (size_t b = 0; b < width; ++b) v = (v << 8) | bytes.at(at + i * width + b);
        out.push_back(v);
    }
    return out;
}

}  // namespace

// The byte forms, streamed in pieces, over several spans of rows: the text
// keys merged across the spans in key order (rows ascending among equal
// keys), the readings in row order, blanks and other kinds left out; read
// back, each answers as the structure it came from.
TEST(StreamedByteFormTest, HoldsEveryEntryInOrderAcrossSpans) {
    constexpr size_t kRows = 150000;  // three spans
    std::mt19937 random(3);
    std::vector<CellValue> codes, numbers, flags;
    for (size_t i = 0; i < kRows; ++i) {
        // One draw in 400 gives an empty cell and one a value of the wrong kind, so gaps are
        // scattered thinly over the spans. The -7.25 offset gives negative and fractional readings
        // that a double holds exactly.
        const unsigned pick = random() % 400;
        codes.push_back(pick == 0 ? CellValue() : pick == 1 ? num(5) : text("c" + std::to_string(pick % 37)));
        numbers.push_back(pick == 0 ? CellValue() : pick == 1 ? text("x") : num(static_cast<double>(pick % 53) - 7.25));
        flags.push_back(pick % 3 == 0 ? CellValue() : CellValue::fromBoolean(pick % 2 == 0));
    }
    ARTIndex keys;
    keys.build(codes);
    const Bytes keyForm = keys.serialize();
    ASSERT_EQ(keyForm.size(), keys.serializedSize());
    const size_t n = keys.size();
    // Guards the comparisons below against passing on an index that dropped most of its rows.
    EXPECT_GT(n, kRows * 9 / 10);
    EXPECT_EQ(wordsAt(keyForm, 16, n, 8), keys.keys());
    EXPECT_EQ(wordsAt(keyForm, 16 + 8 * n, n, 8), keys.rows());
    ARTIndex keysBack;
    keysBack.deserialize(keyForm);
    EXPECT_EQ(keysBack.searchText("c12"), keys.searchText("c12"));

    RangeIndex range;
    range.build(numbers, 3);
    const Bytes rangeForm = range.serialize();
    ASSERT_EQ(rangeForm.size(), range.serializedSize());
    const size_t m = range.size();
    std::vector<uint64_t> readings;
    // Readings are compared as raw 64-bit patterns, the way the form stores them, so even a
    // difference that == on doubles would overlook fails the test.
    for (double reading : range.values()) readings.push_back(std::bit_cast<uint64_t>(reading));
    EXPECT_EQ(wordsAt(rangeForm, 13, m, 8), readings);
    // Range rows take four bytes each, not the eight of the text key form, and begin after the
    // 13-byte header and the m readings.
    EXPECT_EQ(wordsAt(rangeForm, 13 + 8 * m, m, 4), range.rows());
    RangeIndex rangeBack;
    rangeBack.deserialize(rangeForm);
    EXPECT_EQ(rangeBack.searchRange(num(-3), num(4)), range.searchRange(num(-3), num(4)));

    BoolIndex booleans;
    booleans.build(flags);
    BoolIndex boolBack;
    boolBack.deserialize(booleans.serialize());
    EXPECT_EQ(boolBack.search(CellValue::fromBoolean(true)), booleans.search(CellValue::fromBoolean(true)));
    EXPECT_EQ(boolBack.search(CellValue::fromBoolean(false)), booleans.search(CellValue::fromBoolean(false)));
}

// A byte form asks its stop check every few thousand entries: never told to
// stop it is the whole form; told to stop at the first ask it ends there,
// answering false, having handed on no more than its leading fields.
TEST(StreamedByteFormTest, EndsAtTheFirstAskToStop) {
    constexpr size_t kRows = 20000;
    std::vector<CellValue> texts, numbers, flags;
    for (size_t i = 0; i < kRows; ++i) {
        texts.push_back(text("t" + std::to_string(i % 997)));
        numbers.push_back(num(static_cast<double>(i % 313) / 4));
        flags.push_back(CellValue::fromBoolean(i % 3 == 0));
    }
    ARTIndex keys;
    keys.build(texts);
    RangeIndex range;
    range.build(numbers, 3);
    BoolIndex booleans;
    booleans.build(flags);
    // Runs one structure twice, first to the end and then stopped at once. The value of leading is
    // how many bytes may be handed on before the first ask: the 16-byte and 13-byte headers, and
    // nothing for the boolean form.
    auto check = [&](const auto& structure, size_t leading, const char* name) {
        SCOPED_TRACE(name);
        // The buffer gets its full size first because each piece is copied to the offset it names,
        // and std::copy does not grow the vector.
        Bytes whole(structure.serializedSize());
        size_t asks = 0;
        EXPECT_TRUE(structure.serializeTo(
            [&](uint64_t offset, const uint8_t* data, size_t size) {
                std::copy(data, data + size, whole.begin() + static_cast<std::ptrdiff_t>(offset));
            },
            [&] { return ++asks, false; }));
        EXPECT_EQ(whole, structure.serialize());
        // Checks that the stop check really is polled along the way; a form that asked just once
        // at the start could not be ended in the middle of a long column.
        EXPECT_GE(asks, kRows / StopPoll::kEvery);
        size_t handed = 0;
        EXPECT_FALSE(structure.serializeTo([&](uint64_t, const uint8_t*, size_t size) { handed += size; },
                                           [] { return true; }));
        EXPECT_EQ(handed, leading);
    };
    check(keys, 16, "text keys");
    check(range, 13, "range");
    check(booleans, 0, "boolean");
}
