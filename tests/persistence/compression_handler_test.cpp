// The ZIP archive handler: archives cross-checked with the system's zip and
// unzip, header fields read back from the bytes, and crafted archives refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/compression_handler.h"
#include "spreadsheet/storage/paged/paged_files.h"

namespace {

namespace fs = std::filesystem;
using spreadsheet::core::errors::EngineException;
using spreadsheet::services::persistence::CompressionHandler;
using spreadsheet::services::persistence::ExtractionLimits;
using spreadsheet::storage::paged::ByteWriter;
using spreadsheet::storage::paged::readWholeFile;

// Parent folders are made first, so a test can name a nested path directly. The unnamed stream is
// closed at the end of the statement, which puts the bytes on disk before the next line reads the
// file. An existing file is replaced.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the command through the shell and discards its output. Zero means that it succeeded; a tool
// that is not installed also gives a non-zero result, so tests that call this need zip and unzip
// on the machine. Paths go in unquoted and must hold no spaces.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Makes a comparison independent of the order of members. A name listed twice collapses into one,
// so where duplicates matter the size of the list has to be checked as well.
std::set<std::string> asSet(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// Every file below a folder, by relative path, with its bytes.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Folders get no entry, so two trees that differ only in empty folders compare equal. The
    // round-trip tests rely on this, because the staging folder has an empty subfolder that
    // compressDirectory does not record.
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file()) files[item.path().lexically_relative(folder).generic_string()] = readWholeFile(item.path());
    return files;
}

// The message of the EngineException the action raises ("" when none).
std::string failureOf(const std::function<void()>& action) {
    // Only EngineException is turned into text. An exception of another type passes through and
    // fails the test, so a check on the message is also a check on the type thrown.
    try {
        action();
    } catch (const EngineException& e) {
        return e.what();
    }
    return "";
}

// Reads a little-endian value: the bytes 50 4b give 0x4b50. Each byte goes through uint8_t first
// because char may be signed, and a byte of 0x80 or more would otherwise spread its sign into the
// high bits. The caller must keep at + 1 inside the string.
uint16_t u16At(const std::string& b, size_t at) { return uint8_t(b[at]) | uint16_t(uint8_t(b[at + 1]) << 8); }
// The low half comes first: 50 4b 03 04 gives 0x4b50 | 0x0403 << 16, which is 0x04034b50, the
// signature of a local header.
uint32_t u32At(const std::string& b, size_t at) { return u16At(b, at) | uint32_t(u16At(b, at + 2)) << 16; }

// A member of a hand-made archive, its fields as they will be written.
struct RawMember {
    std::string name;
    // Its length is what rawArchive writes as the compressed size, so that field agrees with the
    // bytes present even after a test has cut them.
    std::string data;  // as stored
    // Kept apart from data so that a test can state a size the data does not expand to.
    uint32_t uncompressedSize = 0;
    // Taken over the expanded bytes, not over data as stored.
    uint32_t crc = 0;
    // 0 is stored and 8 is deflate, as in the ZIP format.
    uint16_t method = 0;
    uint16_t flags = 0;
};

// Method and flags keep their zero defaults. Size and CRC-32 describe the bytes as given, so the
// member is consistent until a test alters a field.
RawMember storedMember(const std::string& name, const std::string& bytes) {
    return {name, bytes, uint32_t(bytes.size()),
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())))};
}

// A raw deflate stream of the bytes.
std::string deflated(const std::string& bytes) {
    z_stream s{};
    // The negative window size asks for a raw stream without the zlib header and trailer, which is
    // the form a ZIP member holds. With plain 15 the stream would start with two header bytes that
    // a ZIP reader takes for deflate data.
    deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the result can have, so the one Z_FINISH call below can
    // finish the stream without a loop that grows the buffer.
    std::string out(deflateBound(&s, uLong(bytes.size())), '\0');
    // next_in is a pointer to non-const unless zlib is built otherwise. deflate only reads through
    // it, so the cast does not let the input change.
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.avail_in = uInt(bytes.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    // The buffer was sized for the worst case; total_out is the number of bytes really produced,
    // and the zeros behind them must not become part of the member.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

RawMember deflatedMember(const std::string& name, const std::string& bytes) {
    // Starting from the stored form leaves the size and CRC-32 of the plain bytes in place. Only
    // the data and the method are then exchanged, which is what the headers of a deflated member
    // have to say.
    RawMember m = storedMember(name, bytes);
    m.data = deflated(bytes);
    m.method = 8;
    return m;
}

// Lays the members out as an archive, writing the fields exactly as given.
std::string rawArchive(const std::vector<RawMember>& members) {
    std::string out;
    // The writer and the direct appends below both extend out, so out.size() is the file offset of
    // whatever is written next. The recorded offsets depend on that.
    ByteWriter w(out);
    std::vector<uint32_t> offsets;
    // The local header and the directory entry share this 24-byte run from the flags to the extra
    // field length. Writing both from one place keeps the two copies equal, so a refused archive
    // is refused for the field the test changed and not for a mismatch between headers.
    auto fields = [&](const RawMember& m) {
        w.u16(m.flags);
        w.u16(m.method);
        // Time and date, two 16-bit fields, are written as one zero word.
        w.u32(0);
        w.u32(m.crc);
        w.u32(uint32_t(m.data.size()));
        w.u32(m.uncompressedSize);
        w.u16(uint16_t(m.name.size()));
        w.u16(0);
    };
    for (const RawMember& m : members) {
        // Taken before the signature is written, because the directory must point at the start of
        // the local header and not at the data.
        offsets.push_back(uint32_t(out.size()));
        w.u32(0x04034b50);
        w.u16(20);
        fields(m);
        out += m.name + m.data;
    }
    const uint32_t directory = uint32_t(out.size());
    for (size_t i = 0; i < members.size(); ++i) {
        w.u32(0x02014b50);
        w.u16(20);
        w.u16(20);
        fields(members[i]);
        // Three zero words: comment length, starting disk and internal attributes. The 32-bit zero
        // after them is the external attributes.
        w.u16(0);
        w.u16(0);
        w.u16(0);
        w.u32(0);
        w.u32(offsets[i]);
        out += members[i].name;
    }
    // Must be computed before the end record is appended, or the record's own bytes would be
    // counted as part of the directory.
    const uint32_t directorySize = uint32_t(out.size()) - directory;
    w.u32(0x06054b50);
    // One 32-bit zero fills two 16-bit fields: the number of this disk and the number of the disk
    // where the directory starts.
    w.u32(0);
    // The member count is written twice, once for this disk and once for the whole archive.
    w.u16(uint16_t(members.size()));
    w.u16(uint16_t(members.size()));
    w.u32(directorySize);
    w.u32(directory);
    // No archive comment follows, so the end record is exactly the last 22 bytes. Tests that count
    // back from the end of the file depend on this.
    w.u16(0);
    return out;
}

class CompressionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folders.
        root_ = fs::temp_directory_path() /
                ("tamborix_zip_test_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown, and a later process may get the same id,
        // so leftovers are cleared first.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A staging folder as a workbook save leaves it, with an empty subfolder.
    fs::path makeStagingFolder() {
        const fs::path stage = root_ / "stage";
        writeFile(stage / "manifest.json", R"({"version":"1.0"})");
        writeFile(stage / "metadata.json", "{\n    \"sheets\": []\n}");
        std::string csv = "ROW,COL,VALUE,FORMULA,TYPE\n";
        // The rows repeat 17 values over 5000 lines, which compresses well. The check in the first
        // test that the archive is below a quarter of the plain size depends on it.
        for (int i = 0; i < 5000; ++i) csv += std::to_string(i) + ",0,value " + std::to_string(i % 17) + ",,TEXT\n";
        writeFile(stage / "data" / "sheet0.csv", csv);
        fs::create_directories(stage / "empty");
        return stage;
    }

    fs::path root_;
};

TEST_F(CompressionHandlerTest, PackedFolderReadsBackAndPassesTheSystemUnzip) {
    const fs::path stage = makeStagingFolder();
    const fs::path archive = root_ / "book.tbx";
    CompressionHandler handler;
    handler.compressDirectory(stage, archive);

    EXPECT_EQ(asSet(handler.listFiles(archive)),
              (std::set<std::string>{"manifest.json", "metadata.json", "data/sheet0.csv"}));
    EXPECT_TRUE(handler.verify(archive));
    EXPECT_TRUE(handler.containsFile(archive, "data/sheet0.csv"));
    // Member names are matched with regard to case, whatever the file system does.
    EXPECT_FALSE(handler.containsFile(archive, "Data/sheet0.csv"));
    const std::map<std::string, std::string> original = folderContents(stage);
    EXPECT_EQ(handler.getFileSize(archive, "data/sheet0.csv"), original.at("data/sheet0.csv").size());

    // Neither "ours" nor "deeper" exists yet, so this also shows that extraction creates the whole
    // output path.
    handler.extractAll(archive, root_ / "ours" / "deeper");
    EXPECT_EQ(folderContents(root_ / "ours" / "deeper"), original);

    // The system's unzip is an independent reader. Without it, a mistake made in the same way by
    // the writing and the reading side would go unnoticed.
    ASSERT_EQ(run("unzip -tq " + archive.string()), 0);
    ASSERT_EQ(run("unzip -q " + archive.string() + " -d " + (root_ / "theirs").string()), 0);
    EXPECT_EQ(folderContents(root_ / "theirs"), original);

    const auto stats = handler.getStats(archive);
    EXPECT_EQ(stats.fileCount, 3u);
    uint64_t total = 0;
    for (const auto& [name, bytes] : original) total += bytes.size();
    EXPECT_EQ(stats.uncompressedSize, total);
    EXPECT_LT(stats.compressedSize, total / 4);
    // The ratio is compressed over uncompressed size, so a smaller figure means better
    // compression.
    EXPECT_DOUBLE_EQ(stats.compressionRatio, double(stats.compressedSize) / double(total));
}

TEST_F(CompressionHandlerTest, HeadersCarryTheFixedFields) {
    const fs::path stage = makeStagingFolder();
    for (uint16_t method : {uint16_t(8), uint16_t(0)}) {
        SCOPED_TRACE(method);
        const fs::path archive = root_ / ("m" + std::to_string(method) + ".zip");
        CompressionHandler handler;
        handler.setCompressionMethod(method);
        handler.compressDirectory(stage, archive);
        ASSERT_EQ(run("unzip -tq " + archive.string()), 0);

        const std::string b = readWholeFile(archive);
        // The end record takes 22 bytes when there is no comment, so it can be found by counting
        // back. The signature check on the next line stops the test if that does not hold.
        const size_t end = b.size() - 22;
        ASSERT_EQ(u32At(b, end), 0x06054b50u);
        EXPECT_EQ(u16At(b, end + 20), 0);  // no archive comment
        const uint16_t count = u16At(b, end + 10);
        ASSERT_EQ(count, 3);
        // Offset 16 of the end record holds the start of the directory; the member count above is
        // at offset 10.
        size_t at = u32At(b, end + 16);
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(u32At(b, at), 0x02014b50u);
            // Each directory entry names the offset of its local header at byte 42, which lets the
            // loop compare both headers of the same member.
            const size_t local = u32At(b, at + 42);
            ASSERT_EQ(u32At(b, local), 0x04034b50u);
            EXPECT_EQ(u16At(b, at + 4), 20);    // made by
            EXPECT_EQ(u16At(b, at + 6), 20);    // needed
            EXPECT_EQ(u16At(b, local + 4), 20);  // needed
            // The shared run of fields starts at byte 8 of a directory entry and at byte 6 of a
            // local header. From there the same relative offsets fit both, such as 2 for the
            // method and 22 for the extra field length.
            for (size_t header : {at + 8, local + 6}) {
                EXPECT_EQ(u16At(b, header), 0);            // flags
                EXPECT_EQ(u16At(b, header + 2), method);   // method
                EXPECT_EQ(u32At(b, header + 4), 0u);       // time and date
                EXPECT_EQ(u16At(b, header + 22), 0);       // extra field
            }
            EXPECT_EQ(u16At(b, at + 32), 0);  // comment
            EXPECT_EQ(u16At(b, at + 36), 0);  // internal attributes
            EXPECT_EQ(u32At(b, at + 38), 0u);  // external attributes
            // An entry is 46 fixed bytes and then the name, whose length is at byte 28. Extra
            // field and comment need no adding, since both were just expected to be empty.
            at += 46 + u16At(b, at + 28);
        }
    }
}

TEST_F(CompressionHandlerTest, ReadsWhatTheSystemZipWrites) {
    const fs::path stage = makeStagingFolder();
    writeFile(stage / "data" / "big.txt", std::string(300000, 'x') + "tail");
    const std::map<std::string, std::string> original = folderContents(stage);
    // Level 6 gives deflated members and level 0 gives stored ones, so both reading paths meet
    // archives from another writer.
    for (const char* level : {"-6", "-0"}) {
        SCOPED_TRACE(level);
        const fs::path archive = root_ / (std::string("theirs") + level + ".zip");
        // Changing into the folder first makes the member names relative to it. The archive itself
        // lies outside the folder, so it is not packed into itself.
        ASSERT_EQ(run("cd " + stage.string() + " && zip -qrX " + level + " " + archive.string() + " ."), 0);
        CompressionHandler handler;
        EXPECT_TRUE(handler.verify(archive));
        // zip records folders as members of their own ("data/", "empty/").
        EXPECT_TRUE(handler.containsFile(archive, "data/"));
        const fs::path out = root_ / (std::string("out") + level);
        handler.extractAll(archive, out);
        EXPECT_EQ(folderContents(out), original);
        // Here the empty folder does come back, because zip wrote a member for it. folderContents
        // cannot see this, hence the separate check.
        EXPECT_TRUE(fs::is_directory(out / "empty"));
        // A single extracted member keeps its path below the output folder: data/big.txt lands in
        // single/data/big.txt.
        handler.extractFile(archive, "data/big.txt", root_ / "single");
        EXPECT_EQ(readWholeFile(root_ / "single" / "data" / "big.txt"), original.at("data/big.txt"));
    }
}

TEST_F(CompressionHandlerTest, EmptyFolderGivesAnArchiveWithoutMembers) {
    // Only folders and no files, and folders produce no members.
    fs::create_directories(root_ / "nothing" / "inner");
    const fs::path archive = root_ / "empty.zip";
    CompressionHandler handler;
    handler.compressDirectory(root_ / "nothing", archive);
    EXPECT_TRUE(handler.listFiles(archive).empty());
    const auto stats = handler.getStats(archive);
    EXPECT_EQ(stats.fileCount, 0u);
    EXPECT_EQ(stats.uncompressedSize, 0u);
    EXPECT_EQ(stats.compressedSize, 0u);
    // Zero bytes over zero bytes has no ratio, so callers must expect NaN here and not 0 or 1.
    EXPECT_TRUE(std::isnan(stats.compressionRatio));
    EXPECT_TRUE(handler.verify(archive));
}

TEST_F(CompressionHandlerTest, FolderNamePrefixIsDroppedFromMemberNames) {
    writeFile(root_ / "stage" / "stage" / "inner.txt", "a");
    writeFile(root_ / "stage" / "stagefile.txt", "b");
    CompressionHandler handler;
    // The file stage/stage/inner.txt would be named "stage/inner.txt"; that begins with the packed
    // folder's own name and a slash, so it becomes "inner.txt". "stagefile.txt" keeps its name
    // because no slash follows "stage". The trailing slash on the source path must not change
    // this.
    handler.compressDirectory(root_ / "stage/", root_ / "a.zip");
    EXPECT_EQ(asSet(handler.listFiles(root_ / "a.zip")), (std::set<std::string>{"inner.txt", "stagefile.txt"}));
}

TEST_F(CompressionHandlerTest, LinksAreFollowedButNotRoundInCircles) {
    writeFile(root_ / "elsewhere" / "shared.csv", "shared");
    writeFile(root_ / "stage" / "data" / "own.csv", "own");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "stage" / "linked");
    // This link, "self" and "linked2" each lead to a folder that is already on the path down to
    // the link, so following them would never end. "linked" leads to a folder beside the tree, and
    // its files are packed under the name of the link.
    fs::create_directory_symlink(root_ / "stage", root_ / "stage" / "data" / "up");
    fs::create_directory_symlink(root_ / "stage" / "data", root_ / "stage" / "data" / "self");
    fs::create_directory_symlink(root_ / "stage", root_ / "stage" / "linked2");
    CompressionHandler handler;
    handler.compressDirectory(root_ / "stage", root_ / "a.zip");
    EXPECT_EQ(asSet(handler.listFiles(root_ / "a.zip")), (std::set<std::string>{"data/own.csv", "linked/shared.csv"}));
}

TEST_F(CompressionHandlerTest, CompressionLevelIsCheckedAndChangesNothing) {
    CompressionHandler handler;
    for (uint32_t level : {0u, 9u}) {
        EXPECT_NO_THROW(handler.setCompressionLevel(level));
        EXPECT_EQ(handler.getCompressionLevel(), level);
    }
    // The first value above the range, and the largest one, which is what -1 turns into when
    // passed as unsigned. The refused calls must leave the earlier level of 9 in place.
    for (uint32_t level : {10u, uint32_t(-1)}) {
        EXPECT_EQ(failureOf([&] { handler.setCompressionLevel(level); }), "Compression level must be between 0 and 9");
        EXPECT_EQ(handler.getCompressionLevel(), 9u);
    }

    const fs::path stage = makeStagingFolder();
    handler.setCompressionLevel(0);
    handler.compressDirectory(stage, root_ / "level0.zip");
    handler.setCompressionLevel(9);
    handler.compressDirectory(stage, root_ / "level9.zip");
    // Equality to the byte also needs the zero time fields and the same member order in both runs,
    // so a writer that recorded the current time could break this check.
    EXPECT_EQ(readWholeFile(root_ / "level0.zip"), readWholeFile(root_ / "level9.zip"));
}

TEST_F(CompressionHandlerTest, UnsupportedMethodFailsAndKeepsTheOldArchive) {
    const fs::path stage = makeStagingFolder();
    const fs::path archive = root_ / "keep.zip";
    CompressionHandler handler;
    handler.compressDirectory(stage, archive);
    const std::string before = readWholeFile(archive);

    // The setter accepts the number; the failure comes only when a member is to be written. By
    // then the target path is known, which is why the old archive is compared afterwards.
    handler.setCompressionMethod(12);
    // rfind with position 0 looks only at the start of the text, so a result of 0 means the
    // message begins with these words and may go on after them.
    EXPECT_EQ(failureOf([&] { handler.compressDirectory(stage, archive); }).rfind("Unsupported compression method 12", 0), 0u);
    EXPECT_EQ(readWholeFile(archive), before);
    EXPECT_EQ(failureOf([&] { handler.compressDirectory(root_ / "missing", archive); }),
              "Source directory does not exist: " + (root_ / "missing").string());
    // A source that exists but is a file gets the same message as a missing one, and no output
    // file is left behind.
    EXPECT_EQ(failureOf([&] { handler.compressDirectory(archive, root_ / "x.zip"); }),
              "Source directory does not exist: " + archive.string());
    EXPECT_FALSE(fs::exists(root_ / "x.zip"));
}

TEST_F(CompressionHandlerTest, MembersAreAddedReplacedAndRemoved) {
    const fs::path archive = root_ / "members.zip";
    CompressionHandler handler;
    // The archive does not exist yet; adding the first member creates it.
    handler.addFile(archive, "manifest.json", "first");
    EXPECT_EQ(handler.listFiles(archive), std::vector<std::string>{"manifest.json"});

    handler.setCompressionMethod(0);  // the deflated member stays as it is stored
    handler.addFile(archive, "data/sheet0.csv", "cells");
    handler.addFile(archive, "manifest.json", "second, longer text");
    EXPECT_EQ(asSet(handler.listFiles(archive)), (std::set<std::string>{"manifest.json", "data/sheet0.csv"}));
    handler.extractFile(archive, "manifest.json", root_ / "out");
    EXPECT_EQ(readWholeFile(root_ / "out" / "manifest.json"), "second, longer text");
    EXPECT_EQ(handler.getFileSize(archive, "data/sheet0.csv"), 5u);

    // Removing a name that is not there is no error and leaves the archive as it was, while
    // extractFile and getFileSize throw for an absent name.
    handler.removeFile(archive, "absent");
    // The count also shows that replacing manifest.json left no second copy, which the set
    // comparison above would hide.
    EXPECT_EQ(handler.listFiles(archive).size(), 2u);
    handler.removeFile(archive, "manifest.json");
    EXPECT_EQ(handler.listFiles(archive), std::vector<std::string>{"data/sheet0.csv"});
    EXPECT_TRUE(handler.verify(archive));
    EXPECT_EQ(run("unzip -tq " + archive.string()), 0);

    EXPECT_EQ(failureOf([&] { handler.extractFile(archive, "manifest.json", root_ / "out2"); }),
              "File not found in archive: manifest.json");
    EXPECT_EQ(failureOf([&] { handler.getFileSize(archive, "manifest.json"); }),
              "File not found in archive: manifest.json");
    // Names a reader could not place safely are not written either.
    EXPECT_NE(failureOf([&] { handler.addFile(archive, "../up.txt", "x"); }), "");
}

TEST_F(CompressionHandlerTest, CompressDataTakesOnlyRegularFiles) {
    writeFile(root_ / "a.txt", "alpha");
    fs::create_directories(root_ / "folder");
    CompressionHandler handler;
    // Each pair is the member name and the file to read. The missing path and the folder are
    // passed over without an error, so a caller that needs them must check for itself.
    handler.compressData(root_ / "data.zip", {{"docs/a.txt", root_ / "a.txt"},
                                              {"missing.txt", root_ / "missing.txt"},
                                              {"folder", root_ / "folder"}});
    EXPECT_EQ(handler.listFiles(root_ / "data.zip"), std::vector<std::string>{"docs/a.txt"});
}

TEST_F(CompressionHandlerTest, MissingArchiveFailsEveryReadingOperation) {
    const fs::path missing = root_ / "missing.tbx";
    const std::string expected = "Archive file does not exist: " + missing.string();
    CompressionHandler handler;
    const std::vector<std::function<void()>> operations = {
        [&] { handler.extractAll(missing, root_ / "out"); },
        [&] { handler.extractFile(missing, "manifest.json", root_ / "out"); },
        [&] { handler.listFiles(missing); },
        [&] { handler.containsFile(missing, "x"); },
        [&] { handler.getFileSize(missing, "x"); },
        [&] { handler.removeFile(missing, "x"); },
        [&] { handler.getStats(missing); },
    };
    for (const auto& operation : operations) EXPECT_EQ(failureOf(operation), expected);
    // The archive is checked before the output folder is created, so a wrong path leaves nothing
    // on disk.
    EXPECT_FALSE(fs::exists(root_ / "out"));
    EXPECT_FALSE(fs::exists(missing));
    // verify answers false where the other operations throw, for a missing file as well as for one
    // that is no archive.
    EXPECT_FALSE(handler.verify(missing));
    // The text is longer than the 22 bytes of an end record, so it cannot be turned away for its
    // length alone.
    writeFile(root_ / "plain.txt", "this is not an archive, it is text long enough to scan");
    EXPECT_FALSE(handler.verify(root_ / "plain.txt"));
    EXPECT_NE(failureOf([&] { handler.listFiles(root_ / "plain.txt"); }).find("not a ZIP archive"), std::string::npos);
}

TEST_F(CompressionHandlerTest, NamesLeadingOutsideAreRefusedBeforeAnythingIsWritten) {
    const std::vector<std::string> names = {"/abs.txt", "../escape.txt", "data/../../escape.txt", "C:/escape.txt",
                                            "data\\..\\..\\escape.txt", "./a.txt", "data//a.txt", ".."};
    CompressionHandler handler;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path archive = root_ / "crafted.zip";
        // The harmless member comes first. A reader that checked each name just before writing it
        // would already have put safe.txt into the output folder, and the check for an empty
        // folder below would fail.
        writeFile(archive, rawArchive({storedMember("safe.txt", "ok"), storedMember(name, "payload")}));
        // The output lies two levels below root_, so a name that climbed out of it by one or two
        // levels would still land inside the test's own folder, where the checks can see it.
        const fs::path out = root_ / "stage" / "inner";
        EXPECT_NE(failureOf([&] { handler.extractAll(archive, out); }).find("not a safe relative path"),
                  std::string::npos);
        // The name is present in the archive, yet asking for it directly gives the same refusal as
        // extracting everything.
        EXPECT_NE(failureOf([&] { handler.extractFile(archive, name, out); }).find("not a safe relative path"),
                  std::string::npos);
        // is_empty throws for a path that does not exist, so this also expects the output folder
        // itself to have been created.
        EXPECT_TRUE(fs::is_empty(out));
        EXPECT_EQ(fs::directory_iterator(root_ / "stage")->path(), out);
        EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
    }
}

TEST_F(CompressionHandlerTest, LinksInTheOutputFolderDoNotLeadOutside) {
    fs::create_directories(root_ / "outside");
    fs::create_directories(root_ / "out");
    // The member's name is harmless, but its parent folder in the output is a link that leads
    // elsewhere. Checking the name alone would not catch this.
    fs::create_directory_symlink(root_ / "outside", root_ / "out" / "data");
    writeFile(root_ / "outside" / "sheet0.csv", "old");
    fs::create_symlink(root_ / "outside" / "sheet0.csv", root_ / "out" / "link.csv");
    const fs::path archive = root_ / "a.zip";
    writeFile(archive, rawArchive({storedMember("data/sheet0.csv", "new")}));
    CompressionHandler handler;
    EXPECT_NE(failureOf([&] { handler.extractAll(archive, root_ / "out"); }).find("outside the output folder"),
              std::string::npos);
    // A link at the member's own place is replaced, not written through.
    writeFile(archive, rawArchive({storedMember("link.csv", "new")}));
    handler.extractAll(archive, root_ / "out");
    // Covers both attempts: the refused write through the linked folder and the replaced link,
    // each of which could have reached this file.
    EXPECT_EQ(readWholeFile(root_ / "outside" / "sheet0.csv"), "old");
    EXPECT_EQ(readWholeFile(root_ / "out" / "link.csv"), "new");
    EXPECT_FALSE(fs::is_symlink(root_ / "out" / "link.csv"));
}

TEST_F(CompressionHandlerTest, ExpansionIsCapped) {
    const std::string zeros(200000, '\0');
    RawMember bomb = deflatedMember("bomb.bin", zeros);
    // The data still expands to 200000 bytes while the header states 1000, so this can only be
    // noticed during expansion.
    RawMember understated = bomb;
    understated.uncompressedSize = 1000;
    RawMember overstated = bomb;
    // 3 << 30 is 3221225472, above the default cap of 2147483648 and still within a 32-bit field.
    // The data behind it stays small, so the stated size alone has to cause the refusal.
    overstated.uncompressedSize = 3u << 30;

    // These limits let each case trip one cap. The bomb's 200000 bytes exceed the member cap of
    // 150000; the 100000 bytes of "r.bin" stay under both size caps but shrink far more than
    // twentyfold.
    ExtractionLimits small;
    small.maxMemberSize = 150000;
    small.maxTotalSize = 300000;
    small.maxRatio = 20;
    small.ratioFloor = 1000;
    ExtractionLimits noRatio = small;
    // With ratio and member caps raised to 1048576, only the total cap of 300000 is left to stop
    // two members of 200000 bytes each.
    noRatio.maxRatio = 1u << 20;
    noRatio.maxMemberSize = 1u << 20;

    struct Case {
        const char* what;
        std::vector<RawMember> members;
        ExtractionLimits limits;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"stated size over the default member cap", {overstated}, {}, "more than the limit of 2147483648"},
        {"stated size over a member cap", {bomb}, small, "more than the limit of 150000"},
        {"ratio", {deflatedMember("r.bin", std::string(100000, 'a'))}, small, "expands more than 20 times"},
        {"total", {bomb, deflatedMember("b2.bin", zeros)}, noRatio, "Archive expands to 400000 bytes"},
        {"data beyond the stated size", {understated}, {}, "expands beyond its stated size of 1000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = root_ / "bomb.zip";
        writeFile(archive, rawArchive(c.members));
        CompressionHandler handler(c.limits);
        const fs::path out = root_ / "out";
        EXPECT_NE(failureOf([&] { handler.extractAll(archive, out); }).find(c.message), std::string::npos);
        // Holds for the understated member too, where expansion had already begun: no partly
        // written file may remain.
        EXPECT_TRUE(fs::is_empty(out));
        EXPECT_FALSE(handler.verify(archive));
    }
    // Within the limits the same archive expands.
    writeFile(root_ / "ok.zip", rawArchive({bomb}));
    // One member of 200000 bytes fits the member cap of 1048576 and the total of 300000, which
    // shows that the refusals above came from the limits and not from the way the archive is
    // built.
    CompressionHandler(noRatio).extractAll(root_ / "ok.zip", root_ / "ok");
    EXPECT_EQ(readWholeFile(root_ / "ok" / "bomb.bin"), zeros);
}

TEST_F(CompressionHandlerTest, DamagedArchivesAreRefused) {
    RawMember badCrc = deflatedMember("data/sheet0.csv", "1,0,x,,TEXT\n");
    // One flipped bit is enough; data and sizes stay right, so only the checksum comparison can
    // notice it.
    badCrc.crc ^= 1;
    RawMember encrypted = storedMember("e.txt", "secret");
    // Bit 0 of the flags marks an encrypted member in the ZIP format.
    encrypted.flags = 1;
    RawMember method12 = storedMember("m.txt", "bzip");
    method12.method = 12;
    RawMember cutData = deflatedMember("cut.txt", std::string(5000, 'q') + "end");
    // Cut before rawArchive runs, so the compressed size in the headers matches the shortened
    // data. The damage shows only when the deflate stream ends too early.
    cutData.data.resize(cutData.data.size() / 2);
    RawMember wrongStoredSize = storedMember("s.txt", "abc");
    wrongStoredSize.uncompressedSize = 4;
    std::string badLocal = rawArchive({storedMember("a.txt", "x")});
    // Breaks the signature of the first local header and leaves the directory intact. Listing is
    // expected to fail too, so local headers are checked even when no data is asked for.
    badLocal[0] = 'Q';
    std::string twoDisks = rawArchive({storedMember("a.txt", "x")});
    // The end record is the last 22 bytes, so 18 from the end is its byte 4, the low byte of this
    // disk's number. Disk 1 means an archive split over several files.
    twoDisks[twoDisks.size() - 18] = 1;

    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
        bool listable;  // the directory itself is sound; expanding fails
    };
    const std::vector<Case> cases = {
        // The sound member before it is written first, then removed again.
        {"bad CRC-32", rawArchive({storedMember("sheets/good.csv", "ok"), badCrc}), "fails its CRC-32 check", true},
        {"damaged deflate data", rawArchive({cutData}), "damaged", true},
        {"stored size differs", rawArchive({wrongStoredSize}), "holds 3 bytes, not its stated 4", true},
        {"encrypted", rawArchive({encrypted}), "is encrypted", false},
        {"method 12", rawArchive({method12}), "unsupported compression method 12", false},
        {"bad local header", badLocal, "bad local header", false},
        {"several disks", twoDisks, "several disks", false},
    };
    CompressionHandler handler;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = root_ / "damaged.zip";
        writeFile(archive, c.bytes);
        const std::string message = failureOf([&] { handler.extractAll(archive, root_ / "out"); });
        EXPECT_NE(message.find("Damaged or unsupported ZIP archive " + archive.string()), std::string::npos) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // An empty message means that listing worked, so this compares success with the
        // expectation in the case.
        EXPECT_EQ(failureOf([&] { handler.listFiles(archive); }).empty(), c.listable);
        EXPECT_FALSE(handler.verify(archive));
        // In the first case the sound member lies in "sheets/", so an empty output means that the
        // folder made for it was removed along with the file.
        EXPECT_TRUE(fs::is_empty(root_ / "out"));
    }
}

TEST_F(CompressionHandlerTest, TruncatedOrAlteredArchivesNeverGiveOtherData) {
    const fs::path stage = root_ / "small";
    writeFile(stage / "manifest.json", R"({"sheets":1})");
    writeFile(stage / "data" / "sheet0.csv", "ROW,COL,VALUE,FORMULA,TYPE\n0,0,x,,TEXT\n");
    CompressionHandler handler;
    handler.compressDirectory(stage, root_ / "whole.zip");
    const std::string whole = readWholeFile(root_ / "whole.zip");
    // The whole length is left out. The end record closes the file, so each shorter length, from
    // zero on, cuts into it or removes it.
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        const fs::path cut = root_ / "cut.zip";
        writeFile(cut, whole.substr(0, length));
        EXPECT_NE(failureOf([&] { handler.listFiles(cut); }), "");
        EXPECT_FALSE(handler.verify(cut));
    }

    // One damaged byte anywhere: refused, or (in fields that carry no
    // meaning for reading) the same files come out.
    const std::map<std::string, std::string> original = folderContents(stage);
    for (size_t at = 0; at < whole.size(); ++at) {
        // Flips the lowest or the highest bit of the byte, which gives both a small change in
        // value and a large one.
        for (char delta : {char(1), char(0x80)}) {
            std::string bytes = whole;
            bytes[at] = char(bytes[at] ^ delta);
            const fs::path damaged = root_ / "damaged.zip";
            writeFile(damaged, bytes);
            // A refusal is a right answer for a changed byte. Only an archive that verify accepts
            // has to prove itself by its contents.
            if (!handler.verify(damaged)) continue;
            const fs::path out = root_ / "out";
            // Files from an earlier round would otherwise stand in for ones this archive failed to
            // deliver.
            fs::remove_all(out);
            handler.extractAll(damaged, out);
            // The comparison covers paths as well as bytes, so a changed letter in a member name
            // must have been refused by verify to get past this point.
            EXPECT_EQ(folderContents(out), original) << "byte " << at;
        }
    }
}

}  // namespace
