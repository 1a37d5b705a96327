#include "spreadsheet/services/cache/cache_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/paged/paged_files.h"

namespace spreadsheet::services::cache {

using core::errors::EngineException;

namespace {

constexpr size_t kDigestChunkBytes = 65536;
constexpr int64_t kTicksPerSecond = 10'000'000;  // 100 ns units: seven fraction digits

// The digest of an MD5 context as upper-case hexadecimal text.
std::string finishDigest(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) throw EngineException("MD5 digest failed");
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

// MD5 as the library provides it, looked up once: a context started with
// EVP_md5() looks it up again, allocating as it goes, for every digest.
const EVP_MD* md5Method() {
    static const EVP_MD* const method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched != nullptr ? fetched : EVP_md5();
    }();
    return method;
}

// The MD5 context of a thread, started afresh for each digest: making and
// freeing one for every digest costs the library's allocations and set-up.
struct KeptDigestContext {
    ~KeptDigestContext() { EVP_MD_CTX_free(context); }
    EVP_MD_CTX* context = nullptr;
    bool inUse = false;
};

// An MD5 context: the thread's kept one, or one of its own while that is in
// use; freed or given back on every path.
struct DigestContext {
    DigestContext() {
        thread_local KeptDigestContext kept;
        if (!kept.inUse) {
            if (kept.context == nullptr) kept.context = EVP_MD_CTX_new();
            if (kept.context != nullptr) {
                kept.inUse = true;
                keptBy = &kept;
            }
            context = kept.context;
        } else {
            context = EVP_MD_CTX_new();
        }
        if (context == nullptr || EVP_DigestInit_ex(context, md5Method(), nullptr) != 1) {
            release();
            throw EngineException("MD5 digest is not available");
        }
    }
    ~DigestContext() { release(); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    void release() {
        if (keptBy != nullptr)
            keptBy->inUse = false;
        else
            EVP_MD_CTX_free(context);
        keptBy = nullptr;
        context = nullptr;
    }
    void update(const void* data, size_t size) {
        if (EVP_DigestUpdate(context, data, size) != 1) throw EngineException("MD5 digest failed");
    }
    EVP_MD_CTX* context = nullptr;
    KeptDigestContext* keptBy = nullptr;
};

// A run of exactly `count` decimal digits at `pos`.
std::optional<int> digitsAt(std::string_view text, size_t pos, size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string md5Text(std::string_view bytes) {
    DigestContext digest;
    digest.update(bytes.data(), bytes.size());
    return finishDigest(digest.context);
}

namespace {

// A file whose digest was given by its writer, as it was then.
struct KnownDigest {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    std::string digest;
};

constexpr size_t kKnownDigests = 8;
std::mutex knownDigestsMutex;
std::vector<KnownDigest> knownDigests;  // most recent last

// The file's identity, size and time now; false when it cannot be read.
bool describeFile(const std::filesystem::path& path, KnownDigest& into) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    std::error_code ec;
    into.path = std::filesystem::absolute(path, ec).lexically_normal().string();
    into.device = info.st_dev;
    into.inode = info.st_ino;
    into.size = info.st_size;
    into.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    return !ec;
}

}  // namespace

void rememberFileDigest(const std::filesystem::path& path, const std::string& digest) {
    KnownDigest known;
    if (!describeFile(path, known)) return;
    known.digest = digest;
    std::lock_guard lock(knownDigestsMutex);
    std::erase_if(knownDigests, [&](const KnownDigest& other) { return other.path == known.path; });
    if (knownDigests.size() == kKnownDigests) knownDigests.erase(knownDigests.begin());
    knownDigests.push_back(std::move(known));
}

namespace {

// The digest remembered for the file at `path`, whose identity, size and
// time `info` gives.
std::optional<std::string> knownFileDigest(const char* path, const struct stat& info) {
    const int64_t modifiedNs = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    const auto sameFile = [&](const KnownDigest& known) {
        return known.device == info.st_dev && known.inode == info.st_ino && known.size == info.st_size &&
               known.modifiedNs == modifiedNs;
    };
    {
        // Most files asked about were never remembered: their path is not
        // worked out.
        std::lock_guard lock(knownDigestsMutex);
        if (std::none_of(knownDigests.begin(), knownDigests.end(), sameFile)) return std::nullopt;
    }
    KnownDigest now;
    if (!describeFile(std::filesystem::path(path), now)) return std::nullopt;
    std::lock_guard lock(knownDigestsMutex);
    for (const KnownDigest& known : knownDigests) {
        if (known.path == now.path && known.device == now.device && known.inode == now.inode &&
            known.size == now.size && known.modifiedNs == now.modifiedNs)
            return known.digest;
    }
    return std::nullopt;
}

// The MD5 of the file at `path`: the one remembered for it when it is still
// as it was then, or its bytes read in chunks, `stop` (when set) asked
// before each: nothing once it answered true.
std::optional<std::string> readFileDigest(const char* path, const std::function<bool()>& stop) {
    // Read with plain system calls: a stream would allocate a buffer of its
    // own for every file and copy the bytes through it. The open file tells
    // whether its digest is known, and its size. The path stays text: a
    // path object is made of an allocation for each long element.
    const storage::paged::OpenedFile file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw EngineException(std::string("Cannot open file ") + path);
    struct stat info {};
    const bool sized = ::fstat(file.get(), &info) == 0 && info.st_size >= 0;
    if (sized) {
        if (auto known = knownFileDigest(path, info)) return known;
    }
    DigestContext digest;
    // A small file costs what it holds: the chunk is no larger than the file
    // and one byte more, so a single short read shows its end. One of a few
    // KiB lies on the stack.
    const uint64_t expected = sized ? uint64_t(info.st_size) : 0;
    const size_t chunkBytes =
        sized ? static_cast<size_t>(std::min<uint64_t>(kDigestChunkBytes, expected + 1)) : kDigestChunkBytes;
    char small[4096];
    std::string large;
    if (chunkBytes > sizeof small) large.resize(chunkBytes);
    const std::span<char> chunk(chunkBytes > sizeof small ? large.data() : small, chunkBytes);
    uint64_t total = 0;
    while (true) {
        if (stop && stop()) return std::nullopt;
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw EngineException(std::string("Cannot read file ") + path);
        if (got == 0) break;
        digest.update(chunk.data(), static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
        // A regular file that gives fewer bytes than asked for, once its
        // size is reached, is at its end.
        if (sized && static_cast<size_t>(got) < chunk.size() && total >= expected) break;
    }
    return finishDigest(digest.context);
}

FileStamp stampOf(const KnownDigest& known) {
    return FileStamp{static_cast<uint64_t>(known.device), static_cast<uint64_t>(known.inode),
                     static_cast<int64_t>(known.size), known.modifiedNs};
}

}  // namespace

std::optional<std::string> knownFileDigest(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return knownFileDigest(path.c_str(), info);
}

std::string fileMD5Text(const std::filesystem::path& path) { return *readFileDigest(path.c_str(), {}); }

std::string fileMD5Text(const char* path) { return *readFileDigest(path, {}); }

std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
    KnownDigest now;
    if (!describeFile(path, now)) return std::nullopt;
    return stampOf(now);
}

std::optional<std::string> fileMD5TextUnless(const std::filesystem::path& path, const FileStamp& stamp,
                                             const std::function<bool()>& stop) {
    std::optional<std::string> digest = readFileDigest(path.c_str(), stop);
    if (digest && fileStamp(path) == stamp) rememberFileDigest(path, *digest);
    return digest;
}

std::string timestampText(CacheClock::time_point time) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
    int64_t seconds = ticks / kTicksPerSecond;
    int64_t fraction = ticks % kTicksPerSecond;
    if (fraction < 0) {
        fraction += kTicksPerSecond;
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&whole, &local);
    char text[64];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string result(text, static_cast<size_t>(length));
    if (fraction != 0) {
        std::snprintf(text, sizeof text, ".%07lld", static_cast<long long>(fraction));
        std::string digits(text);
        while (digits.back() == '0') digits.pop_back();
        result += digits;
    }
    return result;
}

std::optional<CacheClock::time_point> parseTimestampText(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS is 19 characters; the separators sit at fixed places.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    int64_t fraction = 0;
    if (text.size() > 19) {
        const size_t digits = text.size() - 20;
        if (text[19] != '.' || digits < 1 || digits > 7) return std::nullopt;
        auto value = digitsAt(text, 20, digits);
        if (!value) return std::nullopt;
        fraction = *value;
        for (size_t i = digits; i < 7; ++i) fraction *= 10;
    }

    std::tm local{};
    local.tm_year = *year - 1900;
    local.tm_mon = *month - 1;
    local.tm_mday = *day;
    local.tm_hour = *hour;
    local.tm_min = *minute;
    local.tm_sec = *second;
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    // Years the clock cannot count in its units are no time it can hold.
    constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(CacheClock::duration::max()).count() - 1;
    if (seconds >= kLimit || seconds <= -kLimit) return std::nullopt;
    return CacheClock::time_point(std::chrono::duration_cast<CacheClock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(fraction * 100)));
}

std::string fullLowerText(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return persistence::toLowerAscii(text);
    UErrorCode status = U_ZERO_ERROR;
    std::string lowered;
    icu::StringByteSink<std::string> sink(&lowered);
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return lowered;
}

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

int forEachFolderEntry(int fd, const std::function<bool(const char* name, unsigned char type)>& visit) {
    alignas(struct dirent64) char buffer[4096];
    while (true) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (!visit(name, entry->d_type)) return 0;
        }
    }
}

namespace {

int removeEntryAt(int parent, const char* name, unsigned char type);

}  // namespace

int clearFolderAt(int fd) {
    int failure = 0;
    const int error = forEachFolderEntry(fd, [&](const char* name, unsigned char type) {
        if (const int stays = removeEntryAt(fd, name, type); failure == 0) failure = stays;
        return true;
    });
    return failure != 0 ? failure : error;
}

namespace {

// Empties the folder open at `folder`, named `name` in the one open at
// `parent`, removes it and closes it; answers as clearFolderAt does.
int removeFolderAt(int parent, const char* name, int folder) {
    int error = clearFolderAt(folder);
    if (error == 0 && ::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        error = errno;
        // A folder that was filled while it was read is read once more.
        if (error == ENOTEMPTY && ::lseek(folder, 0, SEEK_SET) == 0) {
            error = clearFolderAt(folder);
            if (error == 0 && ::unlinkat(parent, name, AT_REMOVEDIR) != 0) error = errno;
        }
        if (error == ENOENT) error = 0;
    }
    ::close(folder);
    return error;
}

// Removes the entry `name` of the folder open at `parent`, of the type its
// listing gave, with all below it; a link is removed, never followed, and an
// entry gone meanwhile is no failure. Answers as clearFolderAt does.
int removeEntryAt(int parent, const char* name, unsigned char type) {
    if (type != DT_DIR && type != DT_UNKNOWN) {
        if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
        // Listed as a file, but a folder by now.
        if (errno != EISDIR) return errno;
    }
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) return removeFolderAt(parent, name, folder);
    if (errno == ENOENT) return 0;
    // Not a folder (a link to one included): removed as a file is.
    if (errno != ENOTDIR && errno != ELOOP) return errno;
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

}  // namespace

void removeTree(const std::filesystem::path& path) {
    // Removed through descriptors of its folders, which are opened without
    // following links: nothing outside the tree is reached.
    int error = 0;
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        error = removeFolderAt(AT_FDCWD, path.c_str(), folder);
    } else {
        error = errno;
        // A file or a link.
        if (error == ENOTDIR || error == ELOOP) error = ::remove(path.c_str()) == 0 ? 0 : errno;
    }
    if (error != 0 && error != ENOENT)
        throw EngineException("Cannot remove " + path.string() + ": " + std::generic_category().message(error));
}

namespace {

// Adds the bytes of the regular files below the folder open at `fd` to
// `total`, entering its folders (not links to them) through descriptors of
// their own; a folder that may not be read is passed over. False when the
// walk stopped at another failure.
bool addFileBytes(int fd, uint64_t& total) {
    bool walked = true;
    const int error = forEachFolderEntry(fd, [&](const char* name, unsigned char type) {
        struct stat info {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
            type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        if (type != DT_DIR) {
            // A link counts the file it leads to.
            if (::fstatat(fd, name, &info, 0) == 0 && S_ISREG(info.st_mode)) total += uint64_t(info.st_size);
            return true;
        }
        const int folder = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) {
            walked = errno == EACCES;
            return walked;
        }
        walked = addFileBytes(folder, total);
        ::close(folder);
        return walked;
    });
    return walked && error == 0;
}

}  // namespace

uint64_t treeFileBytes(const std::filesystem::path& folder) {
    uint64_t total = 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    addFileBytes(fd, total);
    ::close(fd);
    return total;
}

std::string cacheJsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CacheJsonWriter::open() {
    text_ += '{';
    first_ = true;
}

void CacheJsonWriter::close() {
    text_ += '}';
    first_ = false;
}

void CacheJsonWriter::key(std::string_view name) {
    if (!first_) text_ += ',';
    first_ = false;
    text(name);
    text_ += ':';
}

void CacheJsonWriter::text(std::string_view bytes) {
    // Printable ASCII but the quote and the backslash stands as it is; any
    // other text is written by the library, which escapes and replaces.
    const bool plain = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (!plain) {
        text_ += cacheJsonText(nlohmann::json(std::string(bytes)));
        return;
    }
    text_ += '"';
    text_ += bytes;
    text_ += '"';
}

void CacheJsonWriter::value(std::string_view bytes) { text(bytes); }

void CacheJsonWriter::value(uint64_t number) {
    char digits[24];
    text_.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

void CacheJsonWriter::value(int64_t number) {
    char digits[24];
    text_.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

void CacheJsonWriter::value(double number) { text_ += cacheJsonText(nlohmann::json(number)); }

void CacheJsonWriter::value(bool flag) { text_ += flag ? "true" : "false"; }

nlohmann::json readJsonFile(const std::filesystem::path& path) {
    return parseJsonText(storage::paged::readWholeFile(path), path);
}

namespace {

// The document builder of the JSON reader, keeping the message of the error
// that stops it where the builder would raise it.
class DocumentWithError : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    explicit DocumentWithError(nlohmann::json& value) : json_sax_dom_parser(value, false) {}

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& lastToken, const Exception& error) {
        message = error.what();
        return json_sax_dom_parser::parse_error(position, lastToken, error);
    }

    std::string message;
};

}  // namespace

nlohmann::json parseJsonText(const std::string& text, const std::filesystem::path& path) {
    nlohmann::json value;
    std::string error;
    if (!parseJsonTextInto(text, path, value, error)) throw EngineException(error);
    return value;
}

bool parseJsonTextInto(const std::string& text, const std::filesystem::path& path, nlohmann::json& value,
                       std::string& error) {
    // Bad JSON is common in what the caches read (a file cut short, or
    // written by hand): it is reported without raising and unwinding.
    DocumentWithError document(value);
    if (nlohmann::json::sax_parse(text, &document) && !document.is_errored()) return true;
    value = nlohmann::json();
    error = "Cannot parse " + path.string() + ": " + document.message;
    return false;
}

void writeJsonFile(const std::filesystem::path& path, const nlohmann::json& value) {
    storage::paged::replaceFileContents(path, cacheJsonText(value));
}

FolderLock::FolderLock(const std::filesystem::path& folder, bool exclusive) {
    // The file's name is joined as text: a path joined with "/" copies the
    // folder's path element by element, and a lock is taken on every call.
    const std::string& folderText = folder.native();
    const std::string_view name = kLockFileName;
    std::string file;
    file.reserve(folderText.size() + 1 + name.size());
    file += folderText;
    if (!file.empty() && file.back() != '/') file += '/';
    file += name;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        const int error = errno;
        throw EngineException("Cannot open lock file " + file + ": " + std::system_category().message(error));
    }
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd_);
        throw EngineException("Cannot lock " + file + ": " + std::system_category().message(error));
    }
}

FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace spreadsheet::services::cache
