#pragma once
// Helpers shared by the engine's on-disk caches (column indexes, formula
// histories): digest texts, local time stamps, full lower-casing, the JSON
// form of cache files, replacing writes and folder locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace spreadsheet::services::cache {

using CacheClock = std::chrono::system_clock;

// MD5 of the bytes as 32 upper-case hexadecimal characters.
std::string md5Text(std::string_view bytes);
// MD5 of a whole file, read in chunks of 64 KiB. Raises an EngineException
// naming the file when it cannot be read.
std::string fileMD5Text(const std::filesystem::path& path);
// The same for a path given as text.
std::string fileMD5Text(const char* path);

// Tells fileMD5Text the digest of a file just written whole, so that asking
// for it does not read the file back. Kept for a few files, each while its
// identity, size and modification time stay as they are now.
void rememberFileDigest(const std::filesystem::path& path, const std::string& digest);
// The digest remembered for the file as it is now; nothing when none is.
std::optional<std::string> knownFileDigest(const std::filesystem::path& path);

// What a file is now: its identity, size and modification time. Two stamps
// of a file are equal while it was neither replaced nor written.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// Nothing when the file cannot be read.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);
// fileMD5Text read in chunks with `stop` asked before each: nothing once it
// answered true. A file still as `stamp` says when it was read whole has its
// digest remembered (rememberFileDigest).
std::optional<std::string> fileMD5TextUnless(const std::filesystem::path& path, const FileStamp& stamp,
                                             const std::function<bool()>& stop);

// Local date and time "YYYY-MM-DDTHH:MM:SS", followed by "." and one to seven
// digits only when the fraction of a second is not zero (trailing zeros dropped).
std::string timestampText(CacheClock::time_point time);
// The same text read back as a local time; nothing when it is not of that form.
std::optional<CacheClock::time_point> parseTimestampText(std::string_view text);

// Full Unicode lower-casing (one code point may become several).
std::string fullLowerText(std::string_view text);

// A name that stays inside the folder it is joined to: not empty, no "/",
// "\" or NUL, and neither "." nor "..".
bool isPlainFileName(std::string_view name);

// Removes the file, or the folder with everything below it, when it exists;
// a symbolic link is removed, not followed. Raises an EngineException naming
// the path when something stays.
void removeTree(const std::filesystem::path& path);
// Calls `visit(name, type)` for each entry of the folder open at `fd` but
// "." and "..", with the type its listing gives (DT_DIR, DT_REG, DT_LNK, ...,
// or DT_UNKNOWN), until it answers false. Entries are read into a buffer on
// the stack: a directory stream allocates 32 KiB for each folder. Answers 0,
// or the error number of a listing that failed.
int forEachFolderEntry(int fd, const std::function<bool(const char* name, unsigned char type)>& visit);
// Removes everything inside the folder open at `fd`, which stays, as
// removeTree does; answers 0, or the error number of the first entry that
// stays.
int clearFolderAt(int fd);
// Total bytes of the regular files below a folder (a link to a file counts
// the file; links to folders are not entered); 0 when it cannot be read.
uint64_t treeFileBytes(const std::filesystem::path& folder);

// The JSON text without whitespace, members in ascending byte order of their
// keys; invalid UTF-8 in texts is written as U+FFFD.
std::string cacheJsonText(const nlohmann::json& value);
// Writes JSON text as cacheJsonText gives it, straight from the values,
// without a document: building one costs an allocation for each member and
// text. The caller adds the members of each object in ascending byte order
// of their keys.
class CacheJsonWriter {
public:
    explicit CacheJsonWriter(size_t expectedBytes) { text_.reserve(expectedBytes); }
    void open();
    void close();
    // The key of the next member of the object open.
    void key(std::string_view name);
    void value(std::string_view text);
    void value(uint64_t number);
    void value(int64_t number);
    void value(double number);
    void value(bool flag);
    void value(const char*) = delete;  // not a flag
    // The next member of the object open, its key and value.
    template <class Value>
    void member(std::string_view name, const Value& content) {
        key(name);
        value(content);
    }
    // The text written; the writer is empty after.
    std::string take() { return std::move(text_); }

private:
    void text(std::string_view bytes);
    std::string text_;
    bool first_ = true;  // no member of the object open written yet
};

// A whole file parsed as JSON; raises on a missing file or bad JSON.
nlohmann::json readJsonFile(const std::filesystem::path& path);
// The text of the file at `path` parsed as JSON; raises on bad JSON.
nlohmann::json parseJsonText(const std::string& text, const std::filesystem::path& path);
// The same into `value` without raising: on bad JSON, false with `error`
// the message parseJsonText raises.
bool parseJsonTextInto(const std::string& text, const std::filesystem::path& path, nlohmann::json& value,
                       std::string& error);
// Writes the JSON text to a temporary file beside the path and renames it over.
void writeJsonFile(const std::filesystem::path& path, const nlohmann::json& value);

// An advisory lock on the file ".lock" inside a folder, held for the life of
// the object. Every writer of a cache folder holds it exclusively, so two
// handles (or processes) on the same folder never interleave their
// read-modify-write steps. The folder must exist. Never take a second lock
// on a folder whose lock this thread already holds.
class FolderLock {
public:
    FolderLock(const std::filesystem::path& folder, bool exclusive);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

inline constexpr const char* kLockFileName = ".lock";

}  // namespace spreadsheet::services::cache
