// Page files: whatever is read writes back to bytes that read and write again
// unchanged (in every version), and an edit of a page read from any file stays within its limits.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/page.h"

using spreadsheet::core::types::CellValue;
using spreadsheet::storage::paged::Page;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Page page;
    try {
        Page::deserialize(bytes, page);
    } catch (const spreadsheet::core::errors::EngineException&) {
        return 0;
    }
    FUZZ_CHECK(static_cast<int32_t>(page.rows.size()) == page.rowCount);
    // Versions 2 and 3 keep everything; version 1 drops what it has no field for
    // (None reads back as Empty), so its bytes settle after one more round.
    const std::string exact = page.serialize(2);
    FUZZ_CHECK(Page::deserialize(exact).serialize(2) == exact);
    const std::string compact = page.serialize(3);
    FUZZ_CHECK(Page::deserialize(compact).serialize(3) == compact);
    FUZZ_CHECK(Page::deserialize(compact).serialize(2) == exact);
    const std::string plain = Page::deserialize(page.serialize(1)).serialize(1);
    FUZZ_CHECK(Page::deserialize(plain).serialize(1) == plain);
    // An edit at the page's far corner: bounded by the page's own limits.
    page.setCell(page.rowCount, page.columnCount, CellValue::fromText("x"));
    const std::string edited = page.serialize();
    FUZZ_CHECK(Page::deserialize(edited).serialize() == edited);
    return 0;
}
