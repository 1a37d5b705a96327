// The paged store's meta file: a refused file leaves the store as it was; what
// is read writes back to bytes that read and write again unchanged; an edit at
// the declared corner stays within the store's limits.
//
// The store lives across inputs, and each input hands it back as it found it:
// its meta read from the file it was made with, and the old meta files its
// writes kept for reuse let go of (their removal waited for). An input that
// left more allocated than it found would make the fuzzer scan the heap for
// leaks after it, where only a leak should.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/utils/background_queue.h"

using spreadsheet::core::types::CellValue;
using spreadsheet::storage::paged::PagedStorage;

namespace {

PagedStorage& store() {
    static PagedStorage* instance = [] {
        auto* made = new PagedStorage(tamborix::fuzz::scratchFile("paged").string());
        made->create(tamborix::fuzz::scratchFile("source.csv").string(), 3, 4);
        return made;
    }();
    return *instance;
}

// The meta file the store was made with, written once.
const std::string& firstMeta() {
    static const std::string bytes = [] {
        PagedStorage& s = store();
        s.writePagedMeta();
        return tamborix::fuzz::readFile(std::filesystem::path(s.getStorageFolder()) / "meta.bin");
    }();
    return bytes;
}

// Puts the store back as it was made.
void restore(PagedStorage& s, const std::filesystem::path& meta) {
    s.clear();
    tamborix::fuzz::writeFile(meta, firstMeta());
    s.readPagedMeta();
    spreadsheet::storage::paged::releaseSpareFiles(s.getStorageFolder(), true);
    spreadsheet::utils::BackgroundQueue::removals().waitIdle();
}

struct Counts {
    int32_t rows, columns;
    bool header;
    bool operator==(const Counts&) const = default;
};

Counts countsOf(const PagedStorage& s) { return {s.getRowCount(), s.getColumnCount(), s.hasHeader()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PagedStorage& s = store();
    const std::filesystem::path meta = std::filesystem::path(s.getStorageFolder()) / "meta.bin";
    (void)firstMeta();
    tamborix::fuzz::writeFile(meta, std::string_view(reinterpret_cast<const char*>(data), size));
    const Counts before = countsOf(s);
    try {
        s.readPagedMeta();
    } catch (const spreadsheet::core::errors::EngineException&) {
        FUZZ_CHECK(countsOf(s) == before);
        restore(s, meta);
        return 0;
    }
    s.writePagedMeta();
    const std::string first = tamborix::fuzz::readFile(meta);
    s.readPagedMeta();
    s.writePagedMeta();
    FUZZ_CHECK(tamborix::fuzz::readFile(meta) == first);

    // A write in the last declared column; the store never grows past its limits.
    FUZZ_CHECK(s.getColumnCount() <= spreadsheet::storage::paged::kMaxPageColumns);
    if (s.getRowCount() > 0 && s.getColumnCount() > 0) {
        const int32_t last = s.getColumnCount() - 1;
        s.setCellValue(0, last, CellValue::fromText("x"));
        FUZZ_CHECK(s.getCellValue(0, last) == CellValue::fromText("x"));
        FUZZ_CHECK(s.getColumnCount() == last + 1);
    }
    restore(s, meta);
    return 0;
}
