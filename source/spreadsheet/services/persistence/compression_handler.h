#pragma once
// Packs folders into ZIP archives and reads archives back: the container of
// the workbook file. Archives are read whole and written whole (a new archive
// replaces the target only once it is complete).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace spreadsheet::services::persistence {

struct ArchiveStats {
    uint64_t fileCount = 0;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    // compressedSize / uncompressedSize; NaN when nothing is uncompressed.
    double compressionRatio = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> fileNames;
};

// Bounds on what expanding an archive may produce, checked against the sizes
// the archive states before anything is inflated (inflating never goes past
// the stated size).
struct ExtractionLimits {
    uint64_t maxMemberSize = uint64_t(2) << 30;
    uint64_t maxTotalSize = uint64_t(4) << 30;
    // Largest uncompressed / compressed size of a member bigger than `ratioFloor`.
    uint64_t maxRatio = 250;
    uint64_t ratioFloor = uint64_t(16) << 20;
};

class CompressionHandler {
public:
    explicit CompressionHandler(ExtractionLimits limits = {}) : limits_(limits) {}
    virtual ~CompressionHandler() = default;

    // Every regular file below the folder (links followed) becomes a member
    // named by its relative path with '/' separators.
    virtual void compressDirectory(const std::filesystem::path& sourceDir, const std::filesystem::path& archivePath);
    // Writes every member below the output folder. Archives with member names
    // that would lead outside it, or that expand beyond the limits, are
    // refused before anything is written.
    virtual void extractAll(const std::filesystem::path& archivePath, const std::filesystem::path& outputDir);
    virtual void extractFile(const std::filesystem::path& archivePath, const std::string& memberName,
                             const std::filesystem::path& outputDir);
    virtual std::vector<std::string> listFiles(const std::filesystem::path& archivePath);
    virtual bool containsFile(const std::filesystem::path& archivePath, const std::string& memberName);
    // The member's uncompressed size as the archive states it.
    virtual uint32_t getFileSize(const std::filesystem::path& archivePath, const std::string& memberName);
    // A new archive of the entries whose source is a regular file (others skipped).
    virtual void compressData(const std::filesystem::path& archivePath,
                              const std::map<std::string, std::filesystem::path>& files);
    // Adds or replaces one member; other members are copied as they are stored.
    virtual void addFile(const std::filesystem::path& archivePath, const std::string& memberName,
                         std::string_view bytes);
    // Rewrites the archive without the member (an absent name is no error).
    virtual void removeFile(const std::filesystem::path& archivePath, const std::string& memberName);
    // 0 (stored) and 8 (deflate) can be packed; others fail at the first member.
    virtual void setCompressionMethod(uint16_t method);
    // Kept only: deflate always runs at zlib's default level.
    virtual void setCompressionLevel(uint32_t level);
    virtual ArchiveStats getStats(const std::filesystem::path& archivePath);
    // Whether the archive exists, parses and every member expands intact.
    virtual bool verify(const std::filesystem::path& archivePath);

    uint16_t getCompressionMethod() const { return compressionMethod_; }
    uint32_t getCompressionLevel() const { return compressionLevel_; }

private:
    uint16_t compressionMethod_ = 8;
    uint32_t compressionLevel_ = 6;
    ExtractionLimits limits_;
};

}  // namespace spreadsheet::services::persistence
