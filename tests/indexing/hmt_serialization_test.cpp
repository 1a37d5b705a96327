// The fuzzy index file: exact layout, CRC, safe replacement, reading it back, and
// the structural self-check.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "hmt_test_support.h"
#include "spreadsheet/services/indexing/hmt_serialization.h"

using namespace spreadsheet::services::indexing;
using namespace hmt_test;
namespace fs = std::filesystem;

namespace {

// Gives each test its own empty folder, removed again afterwards. The process id and the test name
// in the folder name keep tests that run at the same time from touching each other's files.
class HMTFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("hmt_file_test_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run that was killed could hold extra files, which would
        // upset the test that counts what a save leaves behind.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path file(const char* name) const { return folder_ / name; }

    // A file that cannot be opened yields an empty vector, so the layout tests assert the size
    // before they read at fixed offsets.
    static std::vector<uint8_t> readBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Opening the stream truncates an existing file, and its destructor closes it on return, so a
    // read that follows sees the whole content.
    static void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Reads up to 8 bytes, lowest byte first: 2, 1 gives 2 + 256 = 258. Each byte is widened
    // before the shift, because shifting an int by 32 or more is undefined. There is no bounds
    // check, so the caller must know that the range exists.
    static uint64_t le(const std::vector<uint8_t>& bytes, size_t at, int size) {
        uint64_t value = 0;
        for (int i = 0; i < size; ++i) value |= uint64_t{bytes[at + static_cast<size_t>(i)]} << (8 * i);
        return value;
    }

    fs::path folder_;
};

}  // namespace

TEST_F(HMTFileTest, EmptyIndexWritesHeaderEmptySectionsAndCrc) {
    HMTIndex index;
    index.saveToFile(file("empty.hmt"));
    const auto bytes = readBytes(file("empty.hmt"));
    // 56 bytes of header, 8 of strings and 4 of nodes make 68, followed by the 4-byte CRC.
    ASSERT_EQ(bytes.size(), 68u + 4);
    EXPECT_EQ(std::memcmp(bytes.data(), "HMT1", 4), 0);
    EXPECT_EQ(le(bytes, 4, 4), 1u);
    EXPECT_EQ(le(bytes, 8, 8), 0u);
    // Each section is given as an offset and a size. The strings start right after the header at
    // 56 and take 8 bytes, two zero counts, so the nodes start at 56 + 8 = 64 and take 4, a zero
    // node count.
    EXPECT_EQ(le(bytes, 16, 8), 56u);
    EXPECT_EQ(le(bytes, 24, 8), 8u);
    EXPECT_EQ(le(bytes, 32, 8), 64u);
    EXPECT_EQ(le(bytes, 40, 8), 4u);
    // An empty tree has no root, which is written as all ones because 0 is a valid node id.
    EXPECT_EQ(le(bytes, 48, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le(bytes, 52, 4), 0u);
    // The CRC covers every byte before it, header included, and is itself stored lowest byte
    // first.
    EXPECT_EQ(le(bytes, 68, 4), crc32(0, bytes.data(), 68));
}

TEST_F(HMTFileTest, LeafIndexLayoutIsExact) {
    HMTIndex index;
    buildFrom(index, {"ab", "cd"});
    index.saveToFile(file("two.hmt"));
    const auto bytes = readBytes(file("two.hmt"));
    // The strings take 4 + 2 * 8 + 4 + 4 = 28 bytes, which puts the nodes at 56 + 28 = 84. The
    // nodes take 4 for the count, 12 for the fixed part of the leaf and 2 * 12 for its entries, 40
    // in all.
    ASSERT_EQ(bytes.size(), 56u + 28 + 40 + 4);
    EXPECT_EQ(le(bytes, 24, 8), 28u);
    EXPECT_EQ(le(bytes, 32, 8), 84u);
    EXPECT_EQ(le(bytes, 40, 8), 40u);
    EXPECT_EQ(le(bytes, 48, 4), 0u);
    EXPECT_EQ(le(bytes, 52, 4), 2u);
    const std::vector<uint8_t> strings{2, 0, 0, 0,                  // two ids
                                       0, 0, 0, 0, 2, 0, 0, 0,      // "ab": offset 0, length 2
                                       2, 0, 0, 0, 2, 0, 0, 0,      // "cd": offset 2, length 2
                                       4, 0, 0, 0, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 56, bytes.begin() + 84), strings);
    // Read from the tree, so the test holds whichever text the build picked as pivot. The radius
    // is 2 in both cases, since "ab" and "cd" differ in both characters. With only ids 0 and 1 the
    // pivot fits in its lowest byte.
    const uint32_t pivot = index.tree().nodes[0].pivot;
    const std::vector<uint8_t> nodes{1, 0, 0, 0,                                  // one node
                                     1,                                           // leaf
                                     static_cast<uint8_t>(pivot), 0, 0, 0,        // pivot
                                     2, 0, 0,                                     // radius, to parent, not BK
                                     2, 0, 0, 0,                                  // two entries
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // id 0, row 0
                                     1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};         // id 1, row 1
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 84, bytes.end() - 4), nodes);
    EXPECT_EQ(le(bytes, bytes.size() - 4, 4), crc32(0, bytes.data(), static_cast<uInt>(bytes.size() - 4)));
}

TEST_F(HMTFileTest, SaveReplacesTheFileAndRoundTrips) {
    const auto texts = randomTexts(4000, 61);
    HMTIndex index;
    buildFrom(index, texts);
    // A 16-bit length would wrap 70000 to 4464, and the exact search after loading would then miss
    // this row.
    index.insert(std::string(70000, 'x'), 99999);  // longer than 16 bits of length
    // The target already exists with other content, so the save has to replace it rather than
    // create it.
    writeBytes(file("index.hmt"), {1, 2, 3});
    index.saveToFile(file("index.hmt"));
    // Only the target remains: the temporary file was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1);

    HMTIndex loaded;
    loaded.loadFromFile(file("index.hmt"));
    EXPECT_EQ(loaded.entryCount(), index.entryCount());
    loaded.validate();
    EXPECT_EQ(hitsOf(loaded.search(std::string(70000, 'x'))), (Hits{{99999, 0}}));
    for (const auto& query : randomTexts(10, 62)) {
        EXPECT_EQ(hitsOf(loaded.searchFuzzy(query, 2)), hitsOf(index.searchFuzzy(query, 2))) << query;
    }
}

// Each case damages its own copy of one good file. The exception type matters as much as the
// refusal, because it shows which check caught the damage.
TEST_F(HMTFileTest, DamagedFilesAreRefused) {
    HMTIndex index;
    buildFrom(index, randomTexts(300, 63));
    index.saveToFile(file("good.hmt"));
    const auto good = readBytes(file("good.hmt"));

    auto flipped = good;
    flipped[good.size() / 2] ^= 0x40;
    writeBytes(file("flipped.hmt"), flipped);
    EXPECT_THROW(readHMTFile(file("flipped.hmt")), CorruptedIndexException);

    // The cut removes the CRC and six bytes before it, so the last four bytes left are ordinary
    // content read as a checksum.
    writeBytes(file("short.hmt"), std::vector<uint8_t>(good.begin(), good.end() - 10));
    EXPECT_THROW(readHMTFile(file("short.hmt")), CorruptedIndexException);
    // 30 bytes end inside the 56-byte header.
    writeBytes(file("header.hmt"), std::vector<uint8_t>(good.begin(), good.begin() + 30));
    EXPECT_THROW(readHMTFile(file("header.hmt")), CorruptedIndexException);

    auto magic = good;
    // The CRC is left stale here, yet the expected error is about the format, so the magic has to
    // be checked before the checksum.
    magic[0] = 'X';
    writeBytes(file("magic.hmt"), magic);
    EXPECT_THROW(readHMTFile(file("magic.hmt")), InvalidFormatException);

    // A newer version with a correct CRC is refused by its version.
    auto version = good;
    version[4] = 2;
    const uint32_t crc = crc32(0, version.data(), static_cast<uInt>(version.size() - 4));
    // Writes the new CRC over the last four bytes, lowest byte first. With the old one the file
    // could be refused as corrupted before its version counts.
    for (int i = 0; i < 4; ++i) version[version.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    writeBytes(file("version.hmt"), version);
    EXPECT_THROW(readHMTFile(file("version.hmt")), IncompatibleVersionException);

    // Section sizes that disagree with the file, even under a matching CRC.
    auto bounds = good;
    // Byte 24 is the lowest byte of the strings section size, so that section no longer ends where
    // the nodes begin. Even a wrap from 255 to 0 would leave a wrong size.
    bounds[24] += 1;
    const uint32_t boundsCrc = crc32(0, bounds.data(), static_cast<uInt>(bounds.size() - 4));
    for (int i = 0; i < 4; ++i) bounds[bounds.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(boundsCrc >> (8 * i));
    writeBytes(file("bounds.hmt"), bounds);
    EXPECT_THROW(readHMTFile(file("bounds.hmt")), InvalidFormatException);

    // A failed load leaves the index as it was.
    HMTIndex target;
    // The load must read and check the file before it gives up the old tree, otherwise "kept"
    // would be gone after the exception.
    buildFrom(target, {"kept"});
    EXPECT_THROW(target.loadFromFile(file("flipped.hmt")), CorruptedIndexException);
    EXPECT_EQ(target.search("kept").size(), 1u);
}

TEST_F(HMTFileTest, BKFarChildrenThatAreNoneOrOutOfRangeAreRefusedOnLoad) {
    // Files with a valid CRC: a BK leaf whose only BK node lists one far child,
    // the "none" marker or node 9 of 2.
    for (const char* name : {"hmt_far_child_none.hmt", "hmt_far_child_out_of_range.hmt"}) {
        HMTIndex index;
        buildFrom(index, {"kept"});
        // A try block instead of EXPECT_THROW, because the message has to name the BK node, node
        // 1, and not the leaf above it, node 0.
        try {
            index.loadFromFile(std::string(TAMBORIX_TEST_DATA_DIR) + "/damaged/" + name);
            ADD_FAILURE() << name << " was accepted";
        } catch (const CorruptedIndexException& e) {
            EXPECT_NE(std::string(e.what()).find("Validation failed at node 1: Invalid BK child ID"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(index.search("kept").size(), 1u) << name;
        EXPECT_EQ(index.entryCount(), 1u) << name;
    }
}

// A chain of single-child routing nodes of the given length over one leaf.
static HMTTree routingChain(uint32_t length) {
    HMTTree tree;
    tree.pool.add("x");
    // Ids 0 to length - 1 are the routing nodes and id length is the leaf, so the tree has length
    // + 1 levels. All of them share one pivot, which makes every distance 0 and leaves depth as
    // the only thing that can be refused.
    tree.nodes.resize(length + 1);
    for (uint32_t id = 0; id < length; ++id) {
        tree.nodes[id].kind = HMTNodeKind::Routing;
        tree.nodes[id].pivot = 0;
        tree.nodes[id].children = {id + 1};
        tree.nodes[id].childDistances = {0};
    }
    tree.nodes[length].pivot = 0;
    tree.nodes[length].entries = {{0, 7}};
    tree.root = 0;
    tree.entryCount = 1;
    return tree;
}

// One call per level would risk exhausting the stack at this depth, so the walk must reach its
// limit check without recursion. The refused load must also leave the index usable.
TEST_F(HMTFileTest, DeepRoutingChainsAreWalkedWithoutRecursionAndRefusedPastTheLimit) {
    // A crafted file with a valid CRC: 200,000 levels.
    writeHMTFile(file("deep.hmt"), serializeHMT(routingChain(200000)));
    HMTIndex index;
    buildFrom(index, {"kept"});
    try {
        index.loadFromFile(file("deep.hmt"));
        ADD_FAILURE() << "a 200,000-level tree was accepted";
    } catch (const CorruptedIndexException& e) {
        EXPECT_NE(std::string(e.what()).find("Tree deeper than 1000 levels"), std::string::npos) << e.what();
    }
    EXPECT_EQ(index.search("kept").size(), 1u);

    // At the limit the tree loads, and its depth is measured without recursion.
    writeHMTFile(file("limit.hmt"), serializeHMT(routingChain(999)));
    index.loadFromFile(file("limit.hmt"));
    // 999 routing nodes and the leaf make exactly 1000 levels.
    EXPECT_EQ(index.depth(), 1000u);
    // "y" is one substitution away from "x", so the search has to go down through all the routing
    // nodes to find row 7.
    EXPECT_EQ(hitsOf(index.searchFuzzy("y", 1)), (Hits{{7, 1}}));
    // One more routing node makes 1001 levels. Called directly, the check throws
    // ValidationException, while a load reports the same finding as CorruptedIndexException.
    EXPECT_THROW(validateHMTIndex(routingChain(1000)), ValidationException);
}

// Starts from a small tree that passes, then breaks one thing per copy, so each message can come
// only from that change. The distances are real: "root" to "rook" is 1 and "root" to "leaf" is 4.
TEST(HMTValidation, SoundTreesPassAndFaultsNameTheirNode) {
    HMTTree tree;
    for (const char* text : {"root", "rook", "leaf"}) tree.pool.add(text);
    tree.nodes.resize(3);
    tree.root = 0;
    HMTNode& root = tree.nodes[0];
    root.kind = HMTNodeKind::Routing;
    root.pivot = 0;
    root.radius = 4;
    root.children = {1, 2};
    root.childDistances = {1, 4};
    tree.nodes[1].pivot = 1;
    tree.nodes[1].distanceToParent = 1;
    tree.nodes[1].entries = {{1, 0}};
    tree.nodes[2].pivot = 2;
    tree.nodes[2].distanceToParent = 4;
    tree.nodes[2].entries = {{2, 1}};
    validateHMTIndex(tree);

    // Compares the whole message, so the node number and the order of the checks are fixed along
    // with the wording.
    auto expectFailure = [](const HMTTree& broken, const std::string& message) {
        try {
            validateHMTIndex(broken);
            ADD_FAILURE() << "no failure, expected: " << message;
        } catch (const ValidationException& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    HMTTree narrow = tree;
    // Child 1 at distance 1 still fits in the smaller radius; child 2 at distance 4 does not. The
    // parent is the node reported, as the radius belongs to it.
    narrow.nodes[0].radius = 3;
    expectFailure(narrow, "Validation failed at node 0: Child 2 outside covering radius (dist=4, radius=3)");
    HMTTree distance = tree;
    distance.nodes[1].distanceToParent = 2;
    expectFailure(distance, "Validation failed at node 1: Invalid distanceToParent: expected 1, got 2");
    HMTTree cycle = tree;
    // Both slots carry the correct distance for node 1, so only the second visit to it can fail.
    cycle.nodes[0].children = {1, 1};
    cycle.nodes[0].childDistances = {1, 1};
    expectFailure(cycle, "Validation failed at node 1: Cycle detected");
    HMTTree badRoot = tree;
    badRoot.root = 7;
    expectFailure(badRoot, "Validation failed at node 7: Invalid root node ID");
    HMTTree badEntry = tree;
    // The pool holds ids 0 to 2, so string id 42 does not exist; 5 is just the row.
    badEntry.nodes[2].entries.push_back({42, 5});
    expectFailure(badEntry, "Validation failed at node 2: Invalid entry string ID");
    HMTTree badBK = tree;
    badBK.nodes[2].isBK = 1;
    // Node 1 is a leaf already reached from the root. The expected message shows that the repeated
    // visit is noticed before the node's kind.
    badBK.nodes[2].bkRoot = 1;  // reached twice
    expectFailure(badBK, "Validation failed at node 1: Cycle detected");
    HMTTree mismatch = tree;
    mismatch.nodes[0].childDistances.pop_back();
    expectFailure(mismatch, "Validation failed at node 0: Child arrays length mismatch");
}
