/*
 * Turns folders, file maps and byte strings into ZIP archives and back, working on whole archives
 * in memory. Packing gathers members in a ZipBuilder and hands the built bytes to one final file
 * replacement, so a failure while gathering leaves the old archive as it was. Reading loads the
 * file into a ZipReader, and the extracting calls then test names and stated sizes before
 * writeMembers puts anything on disk. Changing one member means rebuilding: the other members are
 * carried over in stored form. The compression method and the extraction limits are kept between
 * calls, so a method must be set before the packing call it is meant for.
 */
#include "spreadsheet/services/persistence/compression_handler.h"

#include <algorithm>
#include <system_error>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/zip_archive.h"
#include "spreadsheet/storage/paged/paged_files.h"

namespace spreadsheet::services::persistence {

namespace fs = std::filesystem;
using core::errors::EngineException;

namespace {

// Archives of this size or more would need ZIP64, which is not read.
constexpr uintmax_t kMaxArchiveBytes = uintmax_t(1) << 32;

// Runs the action, turning the standard library's file errors into engine
// exceptions so callers see one exception family.
template <typename Action>
auto withFileErrors(Action&& action) {
    try {
        // Only filesystem_error is converted. An EngineException thrown inside the action passes
        // through with its own message.
        return action();
    } catch (const fs::filesystem_error& e) {
        throw EngineException(e.what());
    }
}

void requireArchive(const fs::path& archivePath) {
    std::error_code ec;
    // The error_code form returns false when the lookup itself fails, so an unreachable path is
    // reported as missing instead of raising filesystem_error. This matters because callers run
    // this check outside withFileErrors.
    if (!fs::exists(archivePath, ec)) throw EngineException("Archive file does not exist: " + archivePath.string());
}

std::string readArchiveBytes(const fs::path& archivePath) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(archivePath, ec);
    // The bound is exclusive: 4294967295 bytes pass and 4294967296 are refused. When the size
    // cannot be queried, the bound is skipped and the read below decides the outcome.
    if (!ec && size >= kMaxArchiveBytes)
        throw EngineException("Archive is too large to read (4 GiB or more): " + archivePath.string());
    return storage::paged::readWholeFile(archivePath);
}

// Refuses a member whose stated size breaks a limit, before it is inflated.
void checkExpansion(const ZipEntry& entry, const ExtractionLimits& limits) {
    const uint64_t size = entry.uncompressedSize;
    if (size > limits.maxMemberSize)
        throw EngineException("Archive member " + entry.name + " expands to " + std::to_string(size) +
                              " bytes, more than the limit of " + std::to_string(limits.maxMemberSize));
    // With the default limits, a 20 MiB member (20971520 bytes) packed into 80000 bytes is
    // refused, since 250 * 80000 is 20000000; packed into 84000 bytes it passes. Members up to the
    // floor skip the ratio test, because small repetitive data can legitimately shrink a great
    // deal. Above the floor, a compressed size of zero is refused.
    if (size > limits.ratioFloor && size > limits.maxRatio * uint64_t(entry.compressedSize))
        throw EngineException("Archive member " + entry.name + " expands more than " +
                              std::to_string(limits.maxRatio) + " times its compressed size");
}

// Checks every member, and their sum, against the limits.
void checkExpansion(const std::vector<const ZipEntry*>& entries, const ExtractionLimits& limits) {
    uint64_t total = 0;
    for (const ZipEntry* entry : entries) {
        checkExpansion(*entry, limits);
        total += entry->uncompressedSize;
    }
    // Many members can each stay within their own limit and still be too much together. A sum
    // equal to the limit passes.
    if (total > limits.maxTotalSize)
        throw EngineException("Archive expands to " + std::to_string(total) + " bytes, more than the limit of " +
                              std::to_string(limits.maxTotalSize));
}

void checkMemberName(const fs::path& archivePath, const ZipEntry& entry) {
    if (!isSafeMemberName(entry.name))
        throw EngineException("Archive " + archivePath.string() +
                              " has a member name that is not a safe relative path: " + entry.name);
}

// Writes one member below the output folder (`root`, already canonical).
// Folders on the way are created; a link there that leads elsewhere is refused.
// Writes one member below the root; every folder and file it makes is added
// to `created`, parents first.
void writeMember(const ZipReader& archive, const ZipEntry& entry, const fs::path& root,
                 std::vector<fs::path>& created) {
    // Joining with an absolute name would discard the root altogether, so callers must run
    // checkMemberName on the entry first.
    const fs::path target = root / fs::path(entry.name);
    const fs::path folder = entry.isFolder() ? target : target.parent_path();
    // Expanded first, so a damaged member leaves no folder behind either.
    const std::string data = entry.isFolder() ? std::string() : archive.expand(entry);
    std::vector<fs::path> newFolders;
    // Climbs from the member's folder to the first one that exists, noting the missing ones
    // deepest first. For "a/b/c.txt" with neither folder present this collects a/b and then a,
    // which the reversed insert below records as a, a/b. Using symlink_status makes a dangling
    // link count as present, so it is not recorded as something made here.
    for (fs::path at = folder; at != root && at.has_relative_path() && !fs::exists(fs::symlink_status(at));
         at = at.parent_path())
        newFolders.push_back(at);
    fs::create_directories(folder);
    // Recorded before the containment test, so that a refusal there has these folders removed too.
    created.insert(created.end(), newFolders.rbegin(), newFolders.rend());
    const fs::path realFolder = fs::canonical(folder);
    // Compares path components, not characters: with root /data/out, a real folder /data/outer
    // differs at the third name, where a plain string prefix test would accept it. Canonical paths
    // are needed on both sides, as links are resolved only there.
    if (std::mismatch(root.begin(), root.end(), realFolder.begin(), realFolder.end()).first != root.end())
        throw EngineException("Archive member " + entry.name + " would be written outside the output folder");
    if (entry.isFolder()) return;
    // Must be asked before the replacement, after which the target exists either way. Files that
    // were already present are not recorded, so a rollback does not delete them.
    const bool isNew = !fs::exists(fs::symlink_status(target));
    // Replacing by rename never writes through a link left at the target.
    storage::paged::replaceFileContents(target, data);
    if (isNew) created.push_back(target);
}

// Writes the members; when one fails, what the others made is removed again.
void writeMembers(const ZipReader& archive, const std::vector<const ZipEntry*>& entries, const fs::path& root) {
    std::vector<fs::path> created;
    try {
        for (const ZipEntry* entry : entries) writeMember(archive, *entry, root, created);
    } catch (...) {
        std::error_code ignored;
        // Runs backwards so that files and inner folders go before the folders holding them, since
        // fs::remove deletes only empty folders. Errors are ignored to let the original exception
        // reach the caller.
        for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, ignored);
        throw;
    }
}

// The member name of a file below the packed folder.
std::string memberNameOf(const fs::path& file, const fs::path& sourceDir, const std::string& folderName) {
    std::string name = file.lexically_relative(sourceDir).generic_string();
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string prefix = folderName + "/";
    // With folderName "book", "book/a.xml" becomes "a.xml" while "xl/a.xml" stays as it is. The
    // length test keeps the name from becoming empty.
    if (!folderName.empty() && name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
        name.erase(0, prefix.size());
    return name;
}

// Copies every member but the named one into a builder, as stored.
ZipBuilder copyMembers(const ZipReader& archive, std::string_view except) {
    ZipBuilder builder;
    for (const ZipEntry& entry : archive.entries())
        if (entry.name != except) builder.addStored(entry);
    return builder;
}

}  // namespace

void CompressionHandler::compressDirectory(const fs::path& sourceDir, const fs::path& archivePath) {
    withFileErrors([&] {
        std::error_code ec;
        if (!fs::is_directory(sourceDir, ec))
            throw EngineException("Source directory does not exist: " + sourceDir.string());
        fs::path folder = sourceDir.lexically_normal();
        // A trailing separator leaves the path without a filename: "data/book/" steps back to
        // "data/book", which gives "book".
        if (!folder.has_filename()) folder = folder.parent_path();
        const std::string folderName = folder.filename().string();

        // Links are followed, except into a folder that is already open on
        // the way down, so a link back up cannot make the walk endless.
        std::vector<fs::path> files;
        std::vector<fs::path> openFolders{fs::canonical(sourceDir)};
        fs::recursive_directory_iterator it(sourceDir, fs::directory_options::follow_directory_symlink);
        for (; it != fs::recursive_directory_iterator(); ++it) {
            // Keeps the source folder plus one real path for each level above the current item: at
            // depth 2 that is three paths. This drops the folders the walk has left, so only true
            // ancestors are compared. A folder reached through two sibling links is therefore
            // packed under both names.
            openFolders.resize(static_cast<size_t>(it.depth()) + 1);
            if (it->is_directory()) {
                fs::path real = fs::canonical(it->path());
                if (std::find(openFolders.begin(), openFolders.end(), real) != openFolders.end())
                    it.disable_recursion_pending();
                else
                    openFolders.push_back(std::move(real));
            } else if (it->is_regular_file()) {
                files.push_back(it->path());
            }
        }
        // Directory iteration has no defined order; sorting makes the member order repeatable for
        // the same tree.
        std::sort(files.begin(), files.end());

        ZipBuilder builder;
        for (const fs::path& file : files)
            builder.add(memberNameOf(file, sourceDir, folderName), storage::paged::readWholeFile(file),
                        compressionMethod_);
        storage::paged::replaceFileContents(archivePath, builder.build());
    });
}

void CompressionHandler::extractAll(const fs::path& archivePath, const fs::path& outputDir) {
    requireArchive(archivePath);
    withFileErrors([&] {
        fs::create_directories(outputDir);
        // fs::canonical fails on a missing path, hence the folder is created first. writeMember
        // relies on this resolved form for its containment test.
        const fs::path root = fs::canonical(outputDir);
        ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
        // Every name and size is checked before the first member is written.
        std::vector<const ZipEntry*> entries;
        for (const ZipEntry& entry : archive.entries()) {
            checkMemberName(archivePath, entry);
            // These pointers refer into the reader, which must outlive writeMembers.
            entries.push_back(&entry);
        }
        checkExpansion(entries, limits_);
        writeMembers(archive, entries, root);
    });
}

void CompressionHandler::extractFile(const fs::path& archivePath, const std::string& memberName,
                                     const fs::path& outputDir) {
    requireArchive(archivePath);
    withFileErrors([&] {
        fs::create_directories(outputDir);
        const fs::path root = fs::canonical(outputDir);
        ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
        const ZipEntry* entry = archive.find(memberName);
        if (entry == nullptr) throw EngineException("File not found in archive: " + memberName);
        checkMemberName(archivePath, *entry);
        // Tests this one member alone; the limit on the total size plays no part here. The member
        // keeps its inner path, so "xl/a.xml" lands in an xl folder below the output folder.
        checkExpansion(*entry, limits_);
        writeMembers(archive, {entry}, root);
    });
}

std::vector<std::string> CompressionHandler::listFiles(const fs::path& archivePath) {
    requireArchive(archivePath);
    ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
    std::vector<std::string> names;
    names.reserve(archive.entries().size());
    // Names are given as stored, in archive order and without checkMemberName, so a caller must
    // check them before using them as paths.
    for (const ZipEntry& entry : archive.entries()) names.push_back(entry.name);
    return names;
}

bool CompressionHandler::containsFile(const fs::path& archivePath, const std::string& memberName) {
    requireArchive(archivePath);
    ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
    return archive.find(memberName) != nullptr;
}

uint32_t CompressionHandler::getFileSize(const fs::path& archivePath, const std::string& memberName) {
    requireArchive(archivePath);
    ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
    const ZipEntry* entry = archive.find(memberName);
    if (entry == nullptr) throw EngineException("File not found in archive: " + memberName);
    return entry->uncompressedSize;
}

void CompressionHandler::compressData(const fs::path& archivePath, const std::map<std::string, fs::path>& files) {
    withFileErrors([&] {
        ZipBuilder builder;
        // The map supplies unique names in sorted order, which becomes the member order.
        for (const auto& [name, source] : files) {
            std::error_code ec;
            if (!fs::is_regular_file(source, ec)) continue;
            builder.add(name, storage::paged::readWholeFile(source), compressionMethod_);
        }
        storage::paged::replaceFileContents(archivePath, builder.build());
    });
}

void CompressionHandler::addFile(const fs::path& archivePath, const std::string& memberName, std::string_view bytes) {
    withFileErrors([&] {
        std::error_code ec;
        ZipBuilder builder;
        if (fs::exists(archivePath, ec)) {
            ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
            // Leaving out the old member first is what turns adding into replacing. The new one
            // goes last: replacing a in a, b, c gives b, c, a. Without an existing archive the
            // builder starts empty.
            builder = copyMembers(archive, memberName);
        }
        builder.add(memberName, bytes, compressionMethod_);
        storage::paged::replaceFileContents(archivePath, builder.build());
    });
}

void CompressionHandler::removeFile(const fs::path& archivePath, const std::string& memberName) {
    requireArchive(archivePath);
    withFileErrors([&] {
        ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
        storage::paged::replaceFileContents(archivePath, copyMembers(archive, memberName).build());
    });
}

void CompressionHandler::setCompressionMethod(uint16_t method) { compressionMethod_ = method; }

void CompressionHandler::setCompressionLevel(uint32_t level) {
    // The parameter is unsigned, so one test covers both ends: -1 arrives as 4294967295 and is
    // refused. A refused level leaves the previous one in place.
    if (level >= 10) throw EngineException("Compression level must be between 0 and 9");
    compressionLevel_ = level;
}

ArchiveStats CompressionHandler::getStats(const fs::path& archivePath) {
    requireArchive(archivePath);
    ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
    ArchiveStats stats;
    for (const ZipEntry& entry : archive.entries()) {
        ++stats.fileCount;
        stats.uncompressedSize += entry.uncompressedSize;
        stats.compressedSize += entry.compressedSize;
        stats.fileNames.push_back(entry.name);
    }
    // For example, 250 compressed bytes for 1000 uncompressed give 0.25. An archive with no
    // members, or only empty ones, keeps the NaN default.
    if (stats.uncompressedSize != 0)
        stats.compressionRatio = static_cast<double>(stats.compressedSize) / static_cast<double>(stats.uncompressedSize);
    return stats;
}

bool CompressionHandler::verify(const fs::path& archivePath) {
    try {
        std::error_code ec;
        if (!fs::exists(archivePath, ec)) return false;
        ZipReader archive(readArchiveBytes(archivePath), archivePath.string());
        std::vector<const ZipEntry*> entries;
        for (const ZipEntry& entry : archive.entries()) entries.push_back(&entry);
        // Limits come before expansion, so an intact archive that exceeds them also yields false.
        // Member names are not tested, which means extractAll may still refuse an archive that
        // verifies.
        checkExpansion(entries, limits_);
        // The expanded bytes are discarded; what counts is whether expand throws.
        for (const ZipEntry* entry : entries) archive.expand(*entry);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace spreadsheet::services::persistence
