#include "spreadsheet/storage/sparse_sheet_storage.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::storage {

using core::types::CellType;
using core::types::ColumnIndex;
using core::types::CoordinateSystem;
using core::types::Date;
using core::types::DateTime;
using core::types::ErrorType;
using core::types::GeoCoordinateType;
using core::types::NumberPrecision;
using core::types::RowIndex;
using core::types::SmallText;
using core::types::TimeOfDay;

namespace {

constexpr int64_t kMinIndex = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();

// Fixed sizes the memory statistics are reported in: a pooled cell and a full cell.
constexpr uint64_t kPooledCellBytes = 120;
constexpr uint64_t kFullCellBytes = 344;

// Rows and columns beyond the 32-bit range hold no cells; clamp so that
// range arithmetic stays within 64 bits.
int64_t clampIndex(uint64_t value) { return value > uint64_t(kMaxIndex) ? kMaxIndex + 1 : int64_t(value); }
int64_t clampIndex(int64_t value) { return std::clamp(value, kMinIndex, kMaxIndex + 1); }

int32_t blockOf(int64_t row) { return static_cast<int32_t>(row >> 6); }
unsigned offsetOf(int64_t row) { return static_cast<unsigned>(row & 63); }

// Bits lo..hi (inclusive) of a 64-bit mask.
uint64_t bitsBetween(unsigned lo, unsigned hi) {
    uint64_t upTo = hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
    return upTo & ~((uint64_t{1} << lo) - 1);
}

int64_t highestRow(int32_t blockRow, uint64_t mask) {
    return int64_t{blockRow} * 64 + (63 - std::countl_zero(mask));
}

int64_t lowestRow(int32_t blockRow, uint64_t mask) { return int64_t{blockRow} * 64 + std::countr_zero(mask); }

// A text whose trimmed form is a braced object or a bracketed array.
bool looksLikeJson(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.size() < 2) return false;
    return (text.front() == '{' && text.back() == '}') || (text.front() == '[' && text.back() == ']');
}

bool fits16(int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; }
bool fits8(int32_t v) { return v >= INT8_MIN && v <= INT8_MAX; }

uint64_t pack16(int32_t a, int32_t b, int32_t c) {
    return uint64_t(uint16_t(a)) | uint64_t(uint16_t(b)) << 16 | uint64_t(uint16_t(c)) << 32;
}

int32_t unpack16(uint64_t payload, int index) { return int16_t(uint16_t(payload >> (16 * index))); }

// A date-time packed as a 16-bit year and five 8-bit fields.
uint64_t packDateTime(const DateTime& t) {
    return uint64_t(uint16_t(t.year)) | uint64_t(uint8_t(t.month)) << 16 | uint64_t(uint8_t(t.day)) << 24 |
           uint64_t(uint8_t(t.hour)) << 32 | uint64_t(uint8_t(t.minute)) << 40 | uint64_t(uint8_t(t.second)) << 48;
}

DateTime unpackDateTime(uint64_t p) {
    auto byte = [p](int shift) { return int32_t(int8_t(uint8_t(p >> shift))); };
    return DateTime{int32_t(int16_t(uint16_t(p))), byte(16), byte(24), byte(32), byte(40), byte(48)};
}

// Moves an index forward through the validating arithmetic of addresses.
template <typename Index>
void checkMovable(int64_t value, uint64_t count) {
    if (count > uint64_t(kMaxIndex)) Index::unchecked(int32_t(kMaxIndex)).add(1);  // raises the index's message
    Index::unchecked(static_cast<int32_t>(value)).add(static_cast<int32_t>(count));
}

}  // namespace

// ---- memory of cell runs -----------------------------------------------------

namespace {

// Full runs are carved from 2 MiB blocks aligned to their size, so the block
// of a run is found from its address. The first chunk of a block holds its
// bookkeeping; chunks are handed out in order and freed ones are reused first.
constexpr size_t kRunBlockBytes = size_t{2} << 20;
constexpr size_t kRunChunkBytes = 64 * 32;
constexpr uint32_t kChunksPerRunBlock = static_cast<uint32_t>(kRunBlockBytes / kRunChunkBytes) - 1;

struct RunBlock {
    void* freeChunks = nullptr;  // freed chunks, each holding the next one's address
    uint32_t used = 0;
    uint32_t carved = 0;  // chunks handed out at least once
    RunBlock* previous = nullptr;
    RunBlock* next = nullptr;  // blocks with room, both ways
};

class RunPool {
public:
    void* take() {
        std::lock_guard lock(mutex_);
        RunBlock* block = withRoom_ ? withRoom_ : newBlock();
        void* chunk;
        if (block->freeChunks) {
            chunk = block->freeChunks;
            block->freeChunks = *static_cast<void**>(chunk);
        } else {
            chunk = reinterpret_cast<char*>(block) + kRunChunkBytes * (1 + block->carved++);
        }
        if (++block->used == kChunksPerRunBlock) unlink(block);
        return chunk;
    }

    void give(void* chunk) noexcept {
        std::lock_guard lock(mutex_);
        auto* block = reinterpret_cast<RunBlock*>(reinterpret_cast<uintptr_t>(chunk) & ~(kRunBlockBytes - 1));
        bool wasFull = block->used == kChunksPerRunBlock;
        *static_cast<void**>(chunk) = block->freeChunks;
        block->freeChunks = chunk;
        --block->used;
        if (wasFull) link(block);
        if (block->used == 0 && (block->previous || block->next)) {
            // Keep one empty block for the next store; hand the others back.
            unlink(block);
            ::munmap(block, kRunBlockBytes);
        }
    }

private:
    RunBlock* newBlock() {
        // Twice the size, trimmed to an aligned block.
        void* mapped = ::mmap(nullptr, 2 * kRunBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        auto start = reinterpret_cast<uintptr_t>(mapped);
        uintptr_t aligned = (start + kRunBlockBytes - 1) & ~(kRunBlockBytes - 1);
        if (aligned > start) ::munmap(mapped, aligned - start);
        uintptr_t end = start + 2 * kRunBlockBytes;
        if (end > aligned + kRunBlockBytes) ::munmap(reinterpret_cast<void*>(aligned + kRunBlockBytes), end - aligned - kRunBlockBytes);
        ::madvise(reinterpret_cast<void*>(aligned), kRunBlockBytes, MADV_HUGEPAGE);
        auto* block = new (reinterpret_cast<void*>(aligned)) RunBlock();
        link(block);
        return block;
    }
    void link(RunBlock* block) noexcept {
        block->previous = nullptr;
        block->next = withRoom_;
        if (withRoom_) withRoom_->previous = block;
        withRoom_ = block;
    }
    void unlink(RunBlock* block) noexcept {
        if (block->previous) block->previous->next = block->next;
        else withRoom_ = block->next;
        if (block->next) block->next->previous = block->previous;
        block->previous = block->next = nullptr;
    }

    std::mutex mutex_;
    RunBlock* withRoom_ = nullptr;
};

RunPool& runPool() {
    static RunPool* pool = new RunPool();  // never destroyed: runs may outlive static destruction
    return *pool;
}

}  // namespace

void* allocateCellRun(size_t bytes) {
    if (bytes == kRunChunkBytes) return runPool().take();
    return ::operator new(bytes);
}

void releaseCellRun(void* memory, size_t bytes) noexcept {
    if (bytes == kRunChunkBytes) runPool().give(memory);
    else ::operator delete(memory);
}

// ---- compact values -----------------------------------------------------------

bool SparseStorage::encodeValue(const CellValue& value, Slot& slot) {
    Slot s;
    s.type = static_cast<uint8_t>(value.type());
    s.precision = static_cast<uint8_t>(value.precision());
    s.flags = static_cast<uint8_t>((value.isCurrency() ? kCurrency : 0) | (value.isJson() ? kJson : 0));
    s.coordSystem = static_cast<uint8_t>(value.coordSystem());
    s.coordType = static_cast<uint8_t>(value.coordType());
    s.decimalPlaces = static_cast<int16_t>(value.decimalPlaces());
    // Only what the value's factories can rebuild has a compact form.
    bool plainNumber = value.precision() == NumberPrecision::Auto && !value.isCurrency() && value.decimalPlaces() == -1;
    if (value.coordSystem() != CoordinateSystem::WGS84 || value.coordType() != GeoCoordinateType::Point) return false;
    if (value.type() != CellType::Number && !plainNumber) return false;
    switch (value.type()) {
        case CellType::Empty:
        case CellType::None:
            break;
        case CellType::Number:
            s.payload = std::bit_cast<uint64_t>(value.asNumber());
            if (!value.numberText().empty()) {
                if (!plainNumber) return false;
                s.text = SmallText(value.numberText());
            }
            break;
        case CellType::Text:
            s.text = SmallText(value.textView());
            break;
        case CellType::Boolean:
            s.payload = value.asBoolean() ? 1 : 0;
            s.text = SmallText(value.boolText());
            break;
        case CellType::Date: {
            Date d = value.asDate();
            if (!fits16(d.year) || !fits16(d.month) || !fits16(d.day)) return false;
            s.payload = pack16(d.year, d.month, d.day);
            break;
        }
        case CellType::Time: {
            TimeOfDay t = value.asTime();
            if (!fits16(t.hour) || !fits16(t.minute) || !fits16(t.second)) return false;
            s.payload = pack16(t.hour, t.minute, t.second);
            break;
        }
        case CellType::DateTime: {
            DateTime t = value.asDateTime();
            if (!fits16(t.year) || !fits8(t.month) || !fits8(t.day) || !fits8(t.hour) || !fits8(t.minute) ||
                !fits8(t.second)) {
                return false;
            }
            s.payload = packDateTime(t);
            break;
        }
        case CellType::Error:
            s.payload = static_cast<uint32_t>(value.asError());
            break;
        default:
            return false;
    }
    slot = std::move(s);
    return true;
}

CellValue SparseStorage::decodeValue(const Slot& slot) {
    CellValue value;
    switch (static_cast<CellType>(slot.type)) {
        case CellType::None:
            value = CellValue::none();
            break;
        case CellType::Number: {
            double number = std::bit_cast<double>(slot.payload);
            if (!slot.text.empty()) {
                value = CellValue::fromNumberText(number, slot.text.view());
            } else {
                value = CellValue::fromNumberFormatted(number, static_cast<NumberPrecision>(slot.precision),
                                                       (slot.flags & kCurrency) != 0, slot.decimalPlaces);
            }
            break;
        }
        case CellType::Text:
            value = CellValue::fromText(slot.text.view());
            break;
        case CellType::Boolean:
            value = CellValue::fromBooleanText(slot.payload != 0, slot.text.view());
            break;
        case CellType::Date:
            value = CellValue::fromDate(
                Date{unpack16(slot.payload, 0), unpack16(slot.payload, 1), unpack16(slot.payload, 2)});
            break;
        case CellType::Time:
            value = CellValue::fromTime(
                TimeOfDay{unpack16(slot.payload, 0), unpack16(slot.payload, 1), unpack16(slot.payload, 2)});
            break;
        case CellType::DateTime:
            value = CellValue::fromDateTime(unpackDateTime(slot.payload));
            break;
        case CellType::Error:
            value = CellValue::fromError(static_cast<ErrorType>(slot.payload));
            break;
        default:
            break;
    }
    if (slot.flags & kJson) value.setIsJson(true);
    return value;
}

CellValue SparseStorage::valueOf(const Slot& slot) const {
    if (slot.flags & kExtended) return extended_[slot.payload].value;
    return decodeValue(slot);
}

OptimizedCell SparseStorage::entryOf(const Slot& slot) const {
    if (slot.flags & kExtended) return extended_[slot.payload];
    OptimizedCell entry;
    entry.value = decodeValue(slot);
    return entry;
}

void SparseStorage::assign(Slot& slot, const OptimizedCell& entry) {
    if (entry.styleId == 0 && entry.metadataId == 0 && entry.formulaId == 0) {
        Slot compact;
        if (encodeValue(entry.value, compact)) {
            release(slot);
            slot = std::move(compact);
            return;
        }
    }
    if (slot.flags & kExtended) {
        extended_[slot.payload] = entry;
        return;
    }
    uint32_t index;
    if (!freeExtended_.empty()) {
        index = freeExtended_.back();
        freeExtended_.pop_back();
        extended_[index] = entry;
    } else {
        index = static_cast<uint32_t>(extended_.size());
        extended_.push_back(entry);
    }
    slot = Slot{};
    slot.flags = kExtended;
    slot.payload = index;
}

void SparseStorage::release(Slot& slot) {
    if (!(slot.flags & kExtended)) return;
    extended_[slot.payload] = OptimizedCell{};
    freeExtended_.push_back(static_cast<uint32_t>(slot.payload));
    slot = Slot{};
}

// ---- locating entries -------------------------------------------------------------

namespace {

// The first block whose row run is at or after blockRow. Block rows strictly
// increase, so the wanted block sits at most (blockRow - first block row)
// places in: a column without gaps is found at once, others by bisecting
// only up to there.
template <typename Blocks>
auto blockAtOrAfter(Blocks& blocks, int32_t blockRow) {
    if (blocks.empty()) return blocks.end();
    int64_t distance = int64_t{blockRow} - blocks.front().blockRow;
    if (distance <= 0) return blocks.begin();
    size_t limit = blocks.size();
    if (uint64_t(distance) < blocks.size()) {
        auto direct = blocks.begin() + distance;
        if (direct->blockRow == blockRow) return direct;
        limit = static_cast<size_t>(distance) + 1;
    }
    return std::lower_bound(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(limit), blockRow,
                            [](const auto& block, int32_t wanted) { return block.blockRow < wanted; });
}

// A new block right after a full one is likely to fill up too: give it room
// for all its rows at once.
template <typename Blocks, typename Iterator>
void reserveAfterFullBlock(Blocks& blocks, Iterator block) {
    if (block == blocks.begin()) return;
    auto previous = std::prev(block);
    if (previous->mask == ~uint64_t{0} && previous->blockRow + 1 == block->blockRow) block->slots.reserve(64);
}

}  // namespace

const SparseStorage::Slot* SparseStorage::findSlot(const CellAddress& address) const {
    auto column = columns_.find(address.column.value);
    if (column == columns_.end()) return nullptr;
    const std::vector<Block>& blocks = column->second.blocks;
    int32_t row = address.row.value;
    auto block = blockAtOrAfter(blocks, blockOf(row));
    if (block == blocks.end() || block->blockRow != blockOf(row)) return nullptr;
    unsigned bit = offsetOf(row);
    if (!((block->mask >> bit) & 1)) return nullptr;
    return &block->slots[std::popcount(block->mask & ((uint64_t{1} << bit) - 1))];
}

SparseStorage::Slot* SparseStorage::findSlot(const CellAddress& address) {
    return const_cast<Slot*>(static_cast<const SparseStorage*>(this)->findSlot(address));
}

SparseStorage::Slot& SparseStorage::findOrCreateSlot(const CellAddress& address) {
    std::vector<Block>& blocks = columns_[address.column.value].blocks;
    int32_t row = address.row.value;
    auto block = blockAtOrAfter(blocks, blockOf(row));
    if (block == blocks.end() || block->blockRow != blockOf(row)) {
        block = blocks.insert(block, Block{blockOf(row), 0, {}});
        reserveAfterFullBlock(blocks, block);
    }
    unsigned bit = offsetOf(row);
    auto position = block->slots.begin() + std::popcount(block->mask & ((uint64_t{1} << bit) - 1));
    if ((block->mask >> bit) & 1) return *position;
    block->mask |= uint64_t{1} << bit;
    ++cellCount_;
    return *block->slots.insert(position, Slot{});
}

template <typename Visitor>
int SparseStorage::visitColumn(int32_t column, const Column& cells, int64_t fromRow, int64_t toRow,
                               Visitor&& visitor) const {
    fromRow = clampIndex(fromRow);
    toRow = std::min(toRow, kMaxIndex);
    if (toRow < fromRow) return 0;
    for (auto block = blockAtOrAfter(cells.blocks, blockOf(fromRow));
         block != cells.blocks.end() && block->blockRow <= blockOf(toRow); ++block) {
        int64_t base = int64_t{block->blockRow} * 64;
        uint64_t wanted = bitsBetween(offsetOf(std::max(fromRow, base)), offsetOf(std::min(toRow, base + 63)));
        uint64_t mask = block->mask;
        size_t index = 0;
        while (mask) {
            unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            if ((wanted >> bit) & 1) {
                int result = visitor(CellAddress(static_cast<int32_t>(base + bit), column), block->slots[index]);
                if (result != 0) return result;
            }
            ++index;
        }
    }
    return 0;
}

// ---- writes -----------------------------------------------------------------------

void SparseStorage::writeValue(Slot& slot, const CellValue& value) {
    CellValue marked;
    const CellValue* stored = &value;
    if (value.isText() && !value.isJson() && looksLikeJson(value.textView())) {
        marked = value;
        marked.setIsJson(true);
        stored = &marked;
    }
    if (!(slot.flags & kExtended) && encodeValue(*stored, slot)) return;
    // The entry keeps its ids; only the value changes.
    OptimizedCell entry = entryOf(slot);
    entry.value = *stored;
    assign(slot, entry);
}

void SparseStorage::setCell(const CellAddress& address, const CellValue& value) {
    if (value.isEmpty()) {
        removeCell(address);
        return;
    }
    writeValue(findOrCreateSlot(address), value);
}

void SparseStorage::setRows(std::span<const int32_t> columns, std::span<const RowValues> rows,
                            std::vector<std::pair<size_t, size_t>>& leftAlone) {
    // Column by column: every cell is written once, so the order between
    // columns leaves the same store as the order of the rows.
    for (size_t position = 0; position < columns.size(); ++position)
        setColumnRows(columns[position], position, rows, leftAlone);
}

void SparseStorage::setColumnRows(int32_t column, size_t position, std::span<const RowValues> rows,
                                  std::vector<std::pair<size_t, size_t>>& leftAlone) {
    static_assert(sizeof(Slot) * 64 == kRunChunkBytes, "full runs are the pooled size");
    auto found = columns_.find(column);
    std::vector<Block>* blocks = found == columns_.end() ? nullptr : &found->second.blocks;
    for (size_t k = 0; k < rows.size(); ++k) {
        if (position >= rows[k].count) continue;
        const CellValue& value = rows[k].values[position];
        const int32_t row = rows[k].row;
        const CellAddress address(row, column);
        const int32_t blockRow = blockOf(row);
        const unsigned bit = offsetOf(row);
        bool pastEnd = blocks == nullptr || blocks->empty() || blocks->back().blockRow < blockRow ||
                       (blocks->back().blockRow == blockRow && (blocks->back().mask >> bit) == 0);
        if (value.isEmpty()) {
            // Nothing is stored below the column's last cell.
            if (pastEnd) continue;
            const Slot* slot = findSlot(address);
            if (slot && (slot->flags & kExtended) && extended_[slot->payload].formulaId != 0) {
                leftAlone.emplace_back(k, position);
                continue;
            }
            removeCell(address);
            found = columns_.find(column);
            blocks = found == columns_.end() ? nullptr : &found->second.blocks;
            continue;
        }
        if (!pastEnd) {
            Slot* slot = findSlot(address);
            if (slot && (slot->flags & kExtended) && extended_[slot->payload].formulaId != 0) {
                leftAlone.emplace_back(k, position);
                continue;
            }
            writeValue(slot ? *slot : findOrCreateSlot(address), value);
            continue;
        }
        // Below the column's last cell: append.
        if (blocks == nullptr) blocks = &columns_[column].blocks;
        if (blocks->empty() || blocks->back().blockRow != blockRow) {
            // Room for this block's cells of the batch, and for the rest of
            // the block when the batch ends inside it with every row filled.
            size_t cells = 0;
            int32_t lastRow = row;
            size_t next = k;
            for (; next < rows.size() && blockOf(rows[next].row) == blockRow && rows[next].row >= lastRow; ++next) {
                if (position < rows[next].count && !rows[next].values[position].isEmpty()) ++cells;
                lastRow = rows[next].row;
            }
            bool dense = cells == static_cast<size_t>(lastRow - row + 1);
            if (next == rows.size() && dense) cells += 63 - offsetOf(lastRow);
            blocks->push_back(Block{blockRow, 0, {}});
            blocks->back().slots.reserve(cells);
        }
        Block& block = blocks->back();
        block.mask |= uint64_t{1} << bit;
        ++cellCount_;
        writeValue(block.slots.emplace_back(), value);
    }
}

void SparseStorage::storeEntry(const CellAddress& address, const OptimizedCell& entry) {
    assign(findOrCreateSlot(address), entry);
}

void SparseStorage::setCellWithStyle(const CellAddress& address, const CellValue& value, const CellStyle& style,
                                     const CellMetadata& metadata, std::string_view formula) {
    if (formula.empty() && value.isEmpty()) {
        removeCell(address);
        return;
    }
    storeEntry(address, pool_.createCell(value, style, metadata, formula));
}

void SparseStorage::setEntry(const CellAddress& address, const OptimizedCell& entry) {
    if (entry.isEmpty()) {
        removeCell(address);
        return;
    }
    storeEntry(address, entry);
}

size_t SparseStorage::setCells(const OptimizedCellMap& entries) {
    for (const auto& [address, entry] : entries) {
        if (!entry.isEmpty()) storeEntry(address, entry);
    }
    return entries.size();
}

uint32_t SparseStorage::setStyle(const CellAddress& address, const CellStyle& style) {
    Slot& slot = findOrCreateSlot(address);
    OptimizedCell entry = entryOf(slot);
    entry.styleId = pool_.getStyleRegistry().intern(style);
    assign(slot, entry);
    return entry.styleId;
}

uint32_t SparseStorage::setFormula(const CellAddress& address, std::string_view formula) {
    Slot& slot = findOrCreateSlot(address);
    OptimizedCell entry = entryOf(slot);
    entry.formulaId = pool_.getFormulaRegistry().intern(formula);
    assign(slot, entry);
    return entry.formulaId;
}

bool SparseStorage::removeCell(const CellAddress& address) {
    auto column = columns_.find(address.column.value);
    if (column == columns_.end()) return false;
    std::vector<Block>& blocks = column->second.blocks;
    int32_t row = address.row.value;
    auto block = blockAtOrAfter(blocks, blockOf(row));
    unsigned bit = offsetOf(row);
    if (block == blocks.end() || block->blockRow != blockOf(row) || !((block->mask >> bit) & 1)) return false;
    auto position = block->slots.begin() + std::popcount(block->mask & ((uint64_t{1} << bit) - 1));
    release(*position);
    block->slots.erase(position);
    block->mask &= ~(uint64_t{1} << bit);
    --cellCount_;
    if (block->mask == 0) blocks.erase(block);
    if (blocks.empty()) columns_.erase(column);
    return true;
}

void SparseStorage::removeRange(const CellRange& range) {
    int64_t fromRow = range.start.row;
    int64_t toRow = range.end.row;
    auto column = columns_.lower_bound(range.start.column.value);
    while (column != columns_.end() && column->first <= range.end.column.value) {
        std::vector<Block>& blocks = column->second.blocks;
        auto first = blockAtOrAfter(blocks, blockOf(fromRow));
        auto block = first;
        for (; block != blocks.end() && block->blockRow <= blockOf(toRow); ++block) {
            int64_t base = int64_t{block->blockRow} * 64;
            uint64_t removed =
                block->mask & bitsBetween(offsetOf(std::max(fromRow, base)), offsetOf(std::min(toRow, base + 63)));
            if (!removed) continue;
            Slots kept;
            kept.reserve(static_cast<size_t>(std::popcount(block->mask & ~removed)));
            uint64_t mask = block->mask;
            for (Slot& slot : block->slots) {
                unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
                mask &= mask - 1;
                if ((removed >> bit) & 1) {
                    release(slot);
                    --cellCount_;
                } else {
                    kept.push_back(std::move(slot));
                }
            }
            block->mask &= ~removed;
            block->slots = std::move(kept);
        }
        blocks.erase(std::remove_if(first, block, [](const Block& b) { return b.mask == 0; }), block);
        column = blocks.empty() ? columns_.erase(column) : std::next(column);
    }
}

void SparseStorage::clear() {
    columns_.clear();
    std::vector<OptimizedCell>().swap(extended_);
    std::vector<uint32_t>().swap(freeExtended_);
    cellCount_ = 0;
}

// ---- reads ------------------------------------------------------------------------

CellValue SparseStorage::getValue(const CellAddress& address) const {
    const Slot* slot = findSlot(address);
    return slot ? valueOf(*slot) : CellValue();
}

std::optional<OptimizedCell> SparseStorage::getCell(const CellAddress& address) const {
    const Slot* slot = findSlot(address);
    if (!slot) return std::nullopt;
    return entryOf(*slot);
}

const CellStyle& SparseStorage::getStyle(const CellAddress& address) const {
    const Slot* slot = findSlot(address);
    uint32_t id = slot && (slot->flags & kExtended) ? extended_[slot->payload].styleId : 0;
    return pool_.getStyle(id);
}

std::optional<std::string> SparseStorage::getFormula(const CellAddress& address) const {
    const Slot* slot = findSlot(address);
    if (!slot || !(slot->flags & kExtended)) return std::nullopt;
    uint32_t id = extended_[slot->payload].formulaId;
    if (id == 0) return std::nullopt;
    return pool_.getFormula(id);
}

bool SparseStorage::hasCell(const CellAddress& address) const { return findSlot(address) != nullptr; }

std::vector<CellAddress> SparseStorage::getAddresses() const {
    std::vector<CellAddress> addresses;
    addresses.reserve(cellCount_);
    for (const auto& [column, cells] : columns_) {
        visitColumn(column, cells, kMinIndex, kMaxIndex, [&](const CellAddress& address, const Slot&) {
            addresses.push_back(address);
            return 0;
        });
    }
    return addresses;
}

OptimizedCellMap SparseStorage::getAllCells() const {
    OptimizedCellMap all;
    all.reserve(cellCount_);
    forEachCell([&](const CellAddress& address, const OptimizedCell& entry) {
        all.emplace(address, entry);
        return 0;
    });
    return all;
}

OptimizedCellMap SparseStorage::getCellsInRange(const CellRange& range) const {
    OptimizedCellMap found;
    for (auto column = columns_.lower_bound(range.start.column.value);
         column != columns_.end() && column->first <= range.end.column.value; ++column) {
        visitColumn(column->first, column->second, range.start.row, range.end.row,
                    [&](const CellAddress& address, const Slot& slot) {
                        found.emplace(address, entryOf(slot));
                        return 0;
                    });
    }
    return found;
}

int SparseStorage::forEachCell(const std::function<int(const CellAddress&, const OptimizedCell&)>& visitor) const {
    for (const auto& [column, cells] : columns_) {
        int result = visitColumn(column, cells, kMinIndex, kMaxIndex, [&](const CellAddress& address, const Slot& slot) {
            return visitor(address, entryOf(slot));
        });
        if (result != 0) return result;
    }
    return 0;
}

std::vector<CellAddress> SparseStorage::getRowCells(uint64_t row) const {
    std::vector<CellAddress> addresses;
    if (row > uint64_t(kMaxIndex)) return addresses;
    for (const auto& [column, cells] : columns_) {
        CellAddress address(static_cast<int32_t>(row), column);
        if (findSlot(address)) addresses.push_back(address);
    }
    return addresses;
}

std::vector<CellAddress> SparseStorage::getColumnCells(uint64_t column) const {
    std::vector<CellAddress> addresses;
    if (column > uint64_t(kMaxIndex)) return addresses;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return addresses;
    visitColumn(cells->first, cells->second, kMinIndex, kMaxIndex, [&](const CellAddress& address, const Slot&) {
        addresses.push_back(address);
        return 0;
    });
    return addresses;
}

std::vector<CellValue> SparseStorage::getColumnSlice(uint64_t column, uint64_t fromRow, uint64_t toRow) const {
    if (toRow < fromRow) return {};
    if (toRow - fromRow == UINT64_MAX) throw std::length_error("column slice too long");
    std::vector<CellValue> values(toRow - fromRow + 1);
    if (column > uint64_t(kMaxIndex)) return values;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return values;
    visitColumn(cells->first, cells->second, clampIndex(fromRow), clampIndex(toRow),
                [&](const CellAddress& address, const Slot& slot) {
                    values[static_cast<uint64_t>(address.row.value) - fromRow] = valueOf(slot);
                    return 0;
                });
    return values;
}

int SparseStorage::forEachValueInColumn(uint64_t column, uint64_t fromRow, uint64_t toRow,
                                        const std::function<int(uint64_t row, const CellValue& value)>& visitor) const {
    if (toRow < fromRow || column > uint64_t(kMaxIndex) || fromRow > uint64_t(kMaxIndex)) return 0;
    auto cells = columns_.find(static_cast<int32_t>(column));
    if (cells == columns_.end()) return 0;
    return visitColumn(cells->first, cells->second, clampIndex(fromRow), clampIndex(toRow),
                       [&](const CellAddress& address, const Slot& slot) {
                           return visitor(static_cast<uint64_t>(address.row.value), valueOf(slot));
                       });
}

std::pair<uint64_t, uint64_t> SparseStorage::getBounds() const {
    if (columns_.empty()) return {0, 0};
    int64_t maxRow = 0;
    for (const auto& [column, cells] : columns_) {
        const Block& last = cells.blocks.back();
        maxRow = std::max(maxRow, highestRow(last.blockRow, last.mask));
    }
    int64_t maxColumn = std::max<int64_t>(0, columns_.rbegin()->first);
    return {static_cast<uint64_t>(maxRow), static_cast<uint64_t>(maxColumn)};
}

CellRange SparseStorage::getUsedRange() const {
    if (cellCount_ == 0) return CellRange(CellAddress(-1, -1), CellAddress(-1, -1));
    auto [maxRow, maxColumn] = getBounds();
    return CellRange(CellAddress(0, 0), CellAddress(static_cast<int32_t>(maxRow), static_cast<int32_t>(maxColumn)));
}

CellAddress SparseStorage::findNext(const CellAddress& address, int32_t direction) const {
    int32_t row = address.row.value;
    int32_t col = address.column.value;
    if (direction == FindUp || direction == FindDown) {
        auto cells = columns_.find(col);
        if (cells == columns_.end()) return address;
        const std::vector<Block>& blocks = cells->second.blocks;
        auto block = blockAtOrAfter(blocks, blockOf(row));
        bool sameBlock = block != blocks.end() && block->blockRow == blockOf(row);
        unsigned bit = offsetOf(row);
        if (direction == FindUp) {
            if (sameBlock) {
                uint64_t above = block->mask & ((uint64_t{1} << bit) - 1);
                if (above) return CellAddress(static_cast<int32_t>(highestRow(block->blockRow, above)), col);
            }
            if (block == blocks.begin()) return address;
            --block;
            return CellAddress(static_cast<int32_t>(highestRow(block->blockRow, block->mask)), col);
        }
        if (sameBlock) {
            uint64_t below = bit == 63 ? 0 : block->mask & ~((uint64_t{2} << bit) - 1);
            if (below) return CellAddress(static_cast<int32_t>(lowestRow(block->blockRow, below)), col);
            ++block;
        }
        if (block == blocks.end()) return address;
        return CellAddress(static_cast<int32_t>(lowestRow(block->blockRow, block->mask)), col);
    }
    if (direction == FindLeft) {
        for (auto column = std::make_reverse_iterator(columns_.lower_bound(col)); column != columns_.rend();
             ++column) {
            if (findSlot(CellAddress(row, column->first))) return CellAddress(row, column->first);
        }
    } else if (direction == FindRight) {
        for (auto column = columns_.upper_bound(col); column != columns_.end(); ++column) {
            if (findSlot(CellAddress(row, column->first))) return CellAddress(row, column->first);
        }
    }
    return address;
}

SparseMemoryStats SparseStorage::getMemoryStats() const {
    SparseMemoryStats stats;
    stats.cells = cellCount_;
    CellRange used = getUsedRange();
    stats.capacity = static_cast<uint64_t>(int64_t{used.end.row} + 1) * static_cast<uint64_t>(int64_t{used.end.column} + 1);
    stats.sparsity = stats.capacity != 0 ? 1.0 - double(stats.cells) / double(stats.capacity)
                                         : std::numeric_limits<double>::quiet_NaN();
    stats.memoryBytes = stats.cells * kPooledCellBytes;
    uint64_t full = stats.capacity * kFullCellBytes;
    stats.savedBytes = full > stats.memoryBytes ? full - stats.memoryBytes : 0;
    return stats;
}

// ---- structure edits ----------------------------------------------------------------

std::vector<SparseStorage::Lifted> SparseStorage::liftFrom(Column& column, int64_t fromRow) {
    std::vector<Lifted> lifted;
    fromRow = clampIndex(fromRow);
    if (fromRow > kMaxIndex) return lifted;
    std::vector<Block>& blocks = column.blocks;
    auto first = blockAtOrAfter(blocks, blockOf(fromRow));
    auto keepUpTo = first;  // blocks before this one stay in the column
    for (auto block = first; block != blocks.end(); ++block) {
        int64_t base = int64_t{block->blockRow} * 64;
        uint64_t taken = block->mask & bitsBetween(offsetOf(std::max(fromRow, base)), 63);
        if (block->blockRow != blockOf(fromRow)) taken = block->mask;
        Slots kept;
        uint64_t mask = block->mask;
        for (Slot& slot : block->slots) {
            unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            if ((taken >> bit) & 1) {
                lifted.push_back(Lifted{static_cast<int32_t>(base + bit), std::move(slot)});
            } else {
                kept.push_back(std::move(slot));
            }
        }
        block->mask &= ~taken;
        block->slots = std::move(kept);
        if (block->mask != 0) keepUpTo = std::next(block);
    }
    blocks.erase(keepUpTo, blocks.end());
    return lifted;
}

void SparseStorage::append(Column& column, int32_t row, Slot&& slot) {
    std::vector<Block>& blocks = column.blocks;
    assert(blocks.empty() || highestRow(blocks.back().blockRow, blocks.back().mask) < row);
    if (blocks.empty() || blocks.back().blockRow != blockOf(row)) {
        blocks.push_back(Block{blockOf(row), 0, {}});
        reserveAfterFullBlock(blocks, std::prev(blocks.end()));
    }
    Block& block = blocks.back();
    block.mask |= uint64_t{1} << offsetOf(row);
    block.slots.push_back(std::move(slot));
}

void SparseStorage::rekeyRows(int64_t fromRow, const std::function<std::optional<int32_t>(int32_t)>& place,
                              const std::function<void(const CellAddress&, const OptimizedCell&)>& drop) {
    for (auto column = columns_.begin(); column != columns_.end();) {
        std::vector<Lifted> lifted = liftFrom(column->second, fromRow);
        for (Lifted& cell : lifted) {
            std::optional<int32_t> row = place(cell.row);
            if (row) {
                append(column->second, *row, std::move(cell.slot));
                continue;
            }
            if (drop) drop(CellAddress(cell.row, column->first), entryOf(cell.slot));
            release(cell.slot);
            --cellCount_;
        }
        column = column->second.blocks.empty() ? columns_.erase(column) : std::next(column);
    }
}

void SparseStorage::insertRows(uint64_t at, uint64_t count) {
    if (count == 0) return;
    // Check the move of the last row before touching anything.
    auto [maxRow, maxColumn] = getBounds();
    if (cellCount_ > 0 && maxRow >= at) checkMovable<RowIndex>(static_cast<int64_t>(maxRow), count);
    int32_t shift = static_cast<int32_t>(count);
    rekeyRows(clampIndex(at), [shift](int32_t row) { return std::optional<int32_t>(row + shift); }, nullptr);
}

void SparseStorage::shiftRowsUp(uint64_t at, uint64_t count) {
    if (count == 0) return;
    int64_t end = clampIndex(at) + clampIndex(count);  // first row that stays
    rekeyRows(
        clampIndex(at),
        [end, count](int32_t row) {
            return row < end ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(row - int64_t(count)));
        },
        nullptr);
}

OptimizedCellMap SparseStorage::removeRows(uint64_t at, uint64_t count) {
    OptimizedCellMap removed;
    if (count == 0 || at > uint64_t(kMaxIndex)) return removed;
    int64_t lastRow = std::min<int64_t>(clampIndex(at) + clampIndex(count) - 1, kMaxIndex);
    for (const auto& [column, cells] : columns_) {
        visitColumn(column, cells, clampIndex(at), lastRow, [&](const CellAddress& address, const Slot& slot) {
            removed.emplace(address, entryOf(slot));
            return 0;
        });
    }
    removeRange(CellRange(CellAddress(static_cast<int32_t>(at), static_cast<int32_t>(kMinIndex)),
                          CellAddress(static_cast<int32_t>(lastRow), static_cast<int32_t>(kMaxIndex))));
    return removed;
}

OptimizedCellMap SparseStorage::deleteRowSet(const std::vector<uint64_t>& rows) {
    std::vector<uint64_t> deleted(rows);
    if (!std::is_sorted(deleted.begin(), deleted.end())) std::sort(deleted.begin(), deleted.end());
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    OptimizedCellMap removed;
    if (deleted.empty()) return removed;
    rekeyRows(
        clampIndex(deleted.front()),
        [&deleted](int32_t row) -> std::optional<int32_t> {
            auto below = std::lower_bound(deleted.begin(), deleted.end(), static_cast<uint64_t>(row));
            if (below != deleted.end() && *below == static_cast<uint64_t>(row)) return std::nullopt;
            return static_cast<int32_t>(row - (below - deleted.begin()));
        },
        [&removed](const CellAddress& address, const OptimizedCell& entry) { removed.emplace(address, entry); });
    return removed;
}

void SparseStorage::dropColumn(int32_t column, Column& cells, OptimizedCellMap* removed) {
    for (Block& block : cells.blocks) {
        uint64_t mask = block.mask;
        for (Slot& slot : block.slots) {
            unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            if (removed) {
                removed->emplace(CellAddress(static_cast<int32_t>(int64_t{block.blockRow} * 64 + bit), column),
                                 entryOf(slot));
            }
            release(slot);
            --cellCount_;
        }
    }
    cells.blocks.clear();
}

void SparseStorage::insertColumns(uint64_t at, uint64_t count) {
    if (count == 0 || columns_.empty()) return;
    int64_t lastColumn = columns_.rbegin()->first;
    if (lastColumn >= clampIndex(at)) checkMovable<ColumnIndex>(lastColumn, count);
    std::map<int32_t, Column> moved;
    for (auto& [column, cells] : columns_) {
        int32_t target = column >= clampIndex(at) ? static_cast<int32_t>(column + int64_t(count)) : column;
        moved.emplace(target, std::move(cells));
    }
    columns_ = std::move(moved);
}

void SparseStorage::shiftColumnsLeft(uint64_t at, uint64_t count) {
    if (count == 0) return;
    int64_t first = clampIndex(at);
    int64_t end = first + clampIndex(count);  // first column that stays
    std::map<int32_t, Column> moved;
    for (auto& [column, cells] : columns_) {
        if (column < first) {
            moved.emplace(column, std::move(cells));
        } else if (column >= end) {
            moved.emplace(static_cast<int32_t>(column - int64_t(count)), std::move(cells));
        } else {
            dropColumn(column, cells, nullptr);
        }
    }
    columns_ = std::move(moved);
}

OptimizedCellMap SparseStorage::removeColumns(uint64_t at, uint64_t count) {
    OptimizedCellMap removed;
    if (count == 0) return removed;
    int64_t first = clampIndex(at);
    int64_t end = first + clampIndex(count);
    for (auto column = columns_.lower_bound(static_cast<int32_t>(std::min(first, kMaxIndex)));
         column != columns_.end() && column->first < end && column->first >= first;) {
        dropColumn(column->first, column->second, &removed);
        column = columns_.erase(column);
    }
    return removed;
}

}  // namespace spreadsheet::storage
