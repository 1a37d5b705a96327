// Time stamp texts, JSON reading, file names and folder removal shared by the
// cache files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "index_cache/cache_test_support.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "support/temp_folder.h"

namespace {

using namespace cache_test;
using namespace spreadsheet::services::cache;

TEST(CacheTimestamps, FractionDigitsOnlyWhenNeeded) {
    // Time stamp texts are in local time, so the zone has to be fixed before the first one is
    // made: 1768472430 reads 10:20:30 only in UTC.
    useUtc();
    const auto whole = CacheClock::from_time_t(1768472430);
    struct Case {
        std::chrono::nanoseconds fraction;
        const char* text;
    };
    // Trailing zeros of the fraction are dropped: 500 ms gives ".5", and 123456700 ns gives
    // ".1234567". Seven digits is the limit, so one unit of the last digit is 100 ns.
    const Case cases[] = {
        {std::chrono::nanoseconds(0), "2026-01-15T10:20:30"},
        {std::chrono::milliseconds(500), "2026-01-15T10:20:30.5"},
        {std::chrono::nanoseconds(123456700), "2026-01-15T10:20:30.1234567"},
        {std::chrono::nanoseconds(100), "2026-01-15T10:20:30.0000001"},
        {std::chrono::nanoseconds(99), "2026-01-15T10:20:30"},  // below the seventh digit
    };
    for (const Case& c : cases) {
        // The fraction is cast to the clock's own tick, which may be coarser than a nanosecond;
        // without the cast the sum need not be a CacheClock time point.
        const auto time = whole + std::chrono::duration_cast<CacheClock::duration>(c.fraction);
        EXPECT_EQ(timestampText(time), c.text);
        const auto back = parseTimestampText(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        // Integer division lets through a loss below 100 ns. In the 99 ns case the text has no
        // fraction, the difference is 99, and 99 / 100 is 0; a lost seventh digit would give 1 or
        // more.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(time - *back).count() / 100, 0) << c.text;
    }
    // Parsing is strict about the form: the time part is required, the separator is "T", a point
    // needs one to seven digits after it, and nothing may stand in place of a digit.
    for (const char* bad : {"", "2026-01-15", "2026-01-15 10:20:30", "2026-01-15T10:20:30.",
                            "2026-01-15T10:20:30.12345678", "2026-13-15T10:20:30", "2026-01-15T10:20:3x",
                            "yesterday",
                            // outside the years the clock can count
                            "1013-06-06T00:29:59", "9999-12-31T23:59:59"}) {
        EXPECT_FALSE(parseTimestampText(bad).has_value()) << bad;
    }
}

// A name is refused for a separator of either kind or for being exactly "." or ".."; two dots
// inside a longer name, as in "a..b", lead nowhere and stay allowed.
TEST(CacheFileNames, OnlyPlainNamesStayInTheirFolder) {
    for (const char* good : {"col_0123456789AB_art.idx", "a..b", ".hidden"}) EXPECT_TRUE(isPlainFileName(good)) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/abs"}) EXPECT_FALSE(isPlainFileName(bad)) << bad;
    // The explicit length of 3 keeps the NUL inside the view. Made from the bare literal, the view
    // would end after "a" and the name would pass as plain.
    EXPECT_FALSE(isPlainFileName(std::string_view("a\0b", 3)));
}

// The expected value and message come from the JSON library itself at run time, so the test holds
// the two parse functions to the library's own wording without fixing that wording here.
TEST(CacheJson, TextsAreParsedOrRefusedAsTheLibraryReadsThem) {
    const std::filesystem::path file = "/cache/meta.json";
    // The refused texts fail in different ways: broken syntax, a lone surrogate, and 1e999, which
    // is too large for a double. The library raises different exception types for these, hence the
    // catch of their common base below.
    for (const std::string text : {"{\"a\":[1,2.5,\"x\"],\"b\":null}", "7", "", "{\"created\":", "{} x",
                                   "[1e999]", "\"\\uD800\"", "{\"a\" 1}", "[1,]"}) {
        nlohmann::json expected;
        std::string raised;
        try {
            expected = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            raised = "Cannot parse /cache/meta.json: " + std::string(e.what());
        }
        // Starting from a value that is not null shows that a refused text resets the output to
        // null instead of leaving what was there before.
        nlohmann::json value = "left over";
        std::string error;
        EXPECT_EQ(parseJsonTextInto(text, file, value, error), raised.empty()) << text;
        // For an accepted text `raised` is empty, so this also checks that success leaves the
        // error text empty.
        EXPECT_EQ(error, raised) << text;
        if (raised.empty()) {
            EXPECT_EQ(value, expected) << text;
            EXPECT_EQ(parseJsonText(text, file), expected) << text;
        } else {
            EXPECT_TRUE(value.is_null()) << text;
            try {
                parseJsonText(text, file);
                // Reached only when nothing was thrown. ADD_FAILURE records the failure without
                // throwing, so the catch below cannot swallow it.
                ADD_FAILURE() << "not refused: " << text;
            } catch (const spreadsheet::core::errors::EngineException& e) {
                EXPECT_EQ(e.what(), raised) << text;
            }
        }
    }
}

// Writes a document's values through the writer, members in the order the
// document keeps them (ascending keys).
void writeDocument(CacheJsonWriter& out, const nlohmann::json& value) {
    // Recursion follows the nesting of objects: open, then key and value for each member, then
    // close. Separators are left to the writer, so a key must be followed by exactly one value or
    // one nested object.
    switch (value.type()) {
    case nlohmann::json::value_t::object:
        out.open();
        for (const auto& [key, member] : value.items()) {
            out.key(key);
            writeDocument(out, member);
        }
        out.close();
        break;
    case nlohmann::json::value_t::string: out.value(value.get_ref<const std::string&>()); break;
    // Unsigned and signed numbers take separate branches because neither type holds the other's
    // range: 2^64-1 read as int64_t would come out as -1.
    case nlohmann::json::value_t::number_unsigned: out.value(value.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: out.value(value.get<int64_t>()); break;
    case nlohmann::json::value_t::number_float: out.value(value.get<double>()); break;
    case nlohmann::json::value_t::boolean: out.value(value.get<bool>()); break;
    // Arrays and null end here as a test failure, so a document given to this helper may hold only
    // objects, texts, numbers and flags.
    default: ADD_FAILURE() << "no such member in the cache files: " << value.dump();
    }
}

TEST(CacheJson, WrittenStraightAsTheDocumentIsDumped) {
    // Between them the texts need quotes and control characters escaped, valid UTF-8 kept, and
    // broken UTF-8 handled. The length 6 keeps the NUL and the "in" after it; the last text stops
    // after two bytes of a three-byte character.
    const std::string texts[] = {"", "plain/path-1.csv", "quote \" and \\ back", "tab\tnew\nline\x01\x1f", "del \x7f",
                                 "Z\xc3\xbcrich \xe6\x9d\xb1", "bad \xff\xfe bytes", std::string("nul\0in", 6),
                                 "cut \xe6\x9d"};
    nlohmann::json document = nlohmann::json::object();
    for (size_t i = 0; i < std::size(texts); ++i) {
        document["text" + std::to_string(i)] = texts[i];
        document[texts[i]] = i;  // as keys too
    }
    // NaN and infinity have no JSON number form but are still of the float type, so they reach the
    // writer as doubles and must come out as cacheJsonText writes them. 5e-324 is the smallest
    // double above zero.
    const double numbers[] = {0.0, -0.0, 0.1, 30.0, -2.5, 1e300, 5e-324, 123456789.125,
                              std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (size_t i = 0; i < std::size(numbers); ++i) document["double" + std::to_string(i)] = numbers[i];
    // The spelled-out types decide how the library stores each number: a plain 0 is an int and
    // would be kept as signed, leaving the unsigned branch of writeDocument untested.
    document["unsigned"] = {{"zero", uint64_t{0}}, {"most", std::numeric_limits<uint64_t>::max()}};
    document["signed"] = {{"least", std::numeric_limits<int64_t>::min()}, {"minus", int64_t{-1}}};
    document["flags"] = {{"no", false}, {"yes", true}};
    document["nested"] = {{"empty", nlohmann::json::object()}, {"inner", {{"a", uint64_t{1}}}}};

    CacheJsonWriter out(8);  // grows past what it was told to expect
    writeDocument(out, document);
    EXPECT_EQ(out.take(), cacheJsonText(document));
}

TEST(CacheFolders, RemovedWholeWithoutFollowingLinks) {
    namespace fs = std::filesystem;
    tamborix::test::TempFolder temp("tamborix-cache-folders-");
    const fs::path tree = temp.path() / "tree";
    const fs::path outside = temp.path() / "outside";
    writeFile(outside / "keep.idx", "keep");
    writeFile(tree / "a" / "b" / "deep.idx", "12345");
    for (int i = 0; i < 3; ++i) writeFile(tree / ("col_" + std::to_string(i) + "_art.idx"), "ab");
    fs::create_directory_symlink(outside, tree / "to_folder");
    fs::create_symlink(outside / "keep.idx", tree / "to_file");

    // Files below count, a linked file counts its file, a linked folder is not entered.
    EXPECT_EQ(treeFileBytes(tree), 3u * 2 + 5 + 4);
    EXPECT_EQ(treeFileBytes(temp.path() / "missing"), 0u);

    removeTree(tree);
    // symlink_status looks at the path itself; a plain exists() follows links and would call a
    // dangling link gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(readFile(outside / "keep.idx"), "keep");
    EXPECT_NO_THROW(removeTree(tree));  // gone already
    removeTree(outside / "keep.idx");   // a file alone
    EXPECT_FALSE(fs::exists(outside / "keep.idx"));

    // A link given as the tree goes itself, not what it leads to.
    writeFile(outside / "kept" / "file", "x");
    fs::create_directory_symlink(outside / "kept", temp.path() / "link");
    removeTree(temp.path() / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path() / "link")));
    EXPECT_EQ(readFile(outside / "kept" / "file"), "x");

    // A folder emptied keeps itself; links inside go, not what they lead to.
    writeFile(tree / "a" / "deep.idx", "12345");
    fs::create_directory_symlink(outside / "kept", tree / "a" / "to_folder");
    // clearFolderAt works on an open descriptor, which stays the caller's to close. O_DIRECTORY
    // makes the open fail if the path is anything but a folder.
    const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(clearFolderAt(fd), 0);
    ::close(fd);
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_TRUE(fs::is_empty(tree));
    EXPECT_EQ(readFile(outside / "kept" / "file"), "x");

    // A path that cannot be removed is reported with it and why.
    struct Failing {
        fs::path path;
        std::string why;
    };
    // A path below a regular file and a name of 300 bytes, over the usual limit of 255, both fail
    // before anything is found. They must raise, unlike the missing tree above, which counts as
    // already removed.
    const Failing failing[] = {{outside / "kept" / "file" / "below", "Not a directory"},
                               {temp.path() / std::string(300, 'n'), "File name too long"}};
    for (const Failing& f : failing) {
        try {
            removeTree(f.path);
            ADD_FAILURE() << "not raised for " << f.path;
        } catch (const spreadsheet::core::errors::EngineException& e) {
            EXPECT_EQ(e.what(), "Cannot remove " + f.path.string() + ": " + f.why);
        }
    }

    // What cannot be removed is reported with its path.
    writeFile(outside / "locked" / "inner" / "file", "x");
    // Without write permission the folder can still be listed and entered, but nothing in it can
    // be unlinked, so the removal fails halfway down the tree.
    fs::permissions(outside / "locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
    const bool enforced = ::access((outside / "locked" / "inner").c_str(), W_OK) != 0;  // not as root
    if (enforced) {
        EXPECT_THROW(removeTree(outside / "locked"), spreadsheet::core::errors::EngineException);
        EXPECT_TRUE(fs::exists(outside / "locked" / "inner" / "file"));
    }
    // Permissions are given back so that the temporary folder can be removed when the test ends.
    fs::permissions(outside / "locked" / "inner", fs::perms::owner_all);
}

}  // namespace
