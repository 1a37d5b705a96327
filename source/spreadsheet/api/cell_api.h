#pragma once
// The object-style cell interface: per-cell snapshots with display text and
// merge facts (kept in a bounded cache), one in-place edit at a time, moving
// over the sheet, merging and converting cells. Every call works on the
// active sheet of one Spreadsheet, asked anew each time, and reads and writes
// that sheet directly (not through the facade's services or its history).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spreadsheet/core/cell.h"
#include "spreadsheet/core/clock.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/color.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::api {

class Spreadsheet;

using core::Cell;
using core::WallClockTime;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellType;
using core::types::CellValue;
using core::types::Color;

enum class TextAlignment : int32_t { Left = 0, Center = 1, Right = 2, Top = 3, Middle = 4, Bottom = 5, Justify = 6 };

// Any number but Formula behaves as Value.
enum class EditMode : int32_t { Value = 0, Formula = 1 };

struct CellState {
    CellAddress address;
    CellValue value;
    std::string displayText;
    std::string formula;
    CellType type = CellType::Empty;
    Color backgroundColor{255, 255, 255, 255};
    Color textColor{0, 0, 0, 255};
    TextAlignment horizontalAlignment = TextAlignment::Left;
    TextAlignment verticalAlignment = TextAlignment::Middle;
    bool isMerged = false;
    bool isMainCell = false;
    CellRange mergedRange;
    bool isLocked = false;
    bool hasError = false;
    std::string errorText;
    bool operator==(const CellState&) const = default;
};

struct CellEdit {
    CellAddress address;
    EditMode mode = EditMode::Value;
    std::string originalText;
    std::string currentText;
    uint64_t cursorPosition = 0;  // bytes into currentText
    WallClockTime startedAt;
    bool modified = false;
    bool operator==(const CellEdit&) const = default;
};

enum class NavigationDirection : int32_t { Up = 0, Down = 1, Left = 2, Right = 3 };

struct NavigationOptions {
    bool skipEmpty = false;
    bool jumpMode = false;  // set by the jumps; read by nothing
    bool skipMergedCells = false;
    bool wrapAround = false;
    bool extraFlag = false;  // read by nothing
    bool operator==(const NavigationOptions&) const = default;
};

struct NavigationResult {
    CellAddress target;
    bool success = false;
    std::string message;
    std::vector<CellAddress> path;
    bool operator==(const NavigationResult&) const = default;
};

struct MergeResult {
    bool success = false;
    CellRange range;
    std::vector<std::string> warnings;
    std::vector<CellValue> lostValues;  // one per warning, same order
    bool operator==(const MergeResult&) const = default;
};

// Apart from the facade's record of the same short name.
namespace cell_api {
struct ColumnTypeInfo {
    uint64_t column = 0;
    CellType dominantType = CellType::Text;
    float confidence = 0.0f;
    bool mixedTypes = false;
    bool operator==(const ColumnTypeInfo&) const = default;
};
}  // namespace cell_api

class ICellAPI {
public:
    virtual ~ICellAPI() = default;

    virtual CellState getCellState(const CellAddress& address) = 0;
    virtual std::vector<CellState> getCellStates(const CellRange& range) = 0;
    virtual std::vector<CellState> getNonEmptyCellStates(const CellRange& range, uint64_t& cellCount) = 0;
    virtual CellEdit beginEdit(const CellAddress& address, EditMode mode) = 0;
    virtual bool updateEdit(CellEdit& edit, const std::string& text, uint64_t cursorPosition) = 0;
    virtual bool commitEdit(CellEdit edit) = 0;
    virtual void cancelEdit(CellEdit& edit) = 0;
    virtual bool canEdit(const CellAddress& address) = 0;
    virtual std::optional<CellEdit> getActiveEdit() = 0;
    virtual NavigationResult navigate(const CellAddress& from, NavigationDirection direction,
                                      const NavigationOptions& options) = 0;
    virtual NavigationResult jumpToNextData(const CellAddress& from, NavigationDirection direction) = 0;
    virtual NavigationResult jumpToDataEdge(const CellAddress& from, NavigationDirection direction) = 0;
    virtual NavigationResult goToCell(const CellAddress& address) = 0;
    virtual NavigationResult findText(const std::string& text, const CellAddress& from, bool forward) = 0;
    virtual bool canMerge(const CellRange& range) = 0;
    virtual MergeResult mergeCells(const CellRange& range) = 0;
    virtual bool unmergeCells(const CellAddress& address) = 0;
    virtual CellRange getMergedRange(const CellAddress& address) = 0;
    virtual bool isMerged(const CellAddress& address) = 0;
    virtual CellAddress getMergeMainCell(const CellAddress& address) = 0;
    virtual bool convertCellType(const CellAddress& address, CellType type) = 0;
    virtual bool convertRangeType(const CellRange& range, CellType type) = 0;
    virtual bool setColumnType(uint64_t column, CellType type) = 0;
    virtual CellType getCellType(const CellAddress& address) = 0;
    virtual CellType detectCellType(const CellAddress& address) = 0;
    virtual cell_api::ColumnTypeInfo analyzeColumn(uint64_t column) = 0;
    virtual CellRange getUsedRange() = 0;
    virtual Spreadsheet& getSpreadsheet() = 0;
    virtual bool setCellValue(const CellAddress& address, const CellValue& value) = 0;
    virtual bool setCellFormula(const CellAddress& address, const std::string& formula) = 0;
    virtual Cell getCell(const CellAddress& address) = 0;
};

// The display text of a value as the cell interface shows it.
std::string formatDisplayText(const CellValue& value, CellType type);

class CellAPI : public ICellAPI {
public:
    static constexpr uint64_t kMaxCachedStates = 10000;
    // getCellStates answers nothing for a larger range rather than allocating it.
    static constexpr uint64_t kMaxRangeStates = 10000000;
    // Tests made by one navigate step before it gives up.
    static constexpr int kMaxNavigationAttempts = 1000;

    explicit CellAPI(Spreadsheet& spreadsheet) : spreadsheet(spreadsheet) {}

    CellState getCellState(const CellAddress& address) override;
    std::vector<CellState> getCellStates(const CellRange& range) override;
    std::vector<CellState> getNonEmptyCellStates(const CellRange& range, uint64_t& cellCount) override;
    CellEdit beginEdit(const CellAddress& address, EditMode mode) override;
    bool updateEdit(CellEdit& edit, const std::string& text, uint64_t cursorPosition) override;
    bool commitEdit(CellEdit edit) override;
    void cancelEdit(CellEdit& edit) override;
    bool canEdit(const CellAddress& address) override;
    std::optional<CellEdit> getActiveEdit() override;
    NavigationResult navigate(const CellAddress& from, NavigationDirection direction,
                              const NavigationOptions& options) override;
    NavigationResult jumpToNextData(const CellAddress& from, NavigationDirection direction) override;
    NavigationResult jumpToDataEdge(const CellAddress& from, NavigationDirection direction) override;
    NavigationResult goToCell(const CellAddress& address) override;
    NavigationResult findText(const std::string& text, const CellAddress& from, bool forward) override;
    bool canMerge(const CellRange& range) override;
    MergeResult mergeCells(const CellRange& range) override;
    bool unmergeCells(const CellAddress& address) override;
    CellRange getMergedRange(const CellAddress& address) override;
    bool isMerged(const CellAddress& address) override;
    CellAddress getMergeMainCell(const CellAddress& address) override;
    bool convertCellType(const CellAddress& address, CellType type) override;
    bool convertRangeType(const CellRange& range, CellType type) override;
    bool setColumnType(uint64_t column, CellType type) override;
    CellType getCellType(const CellAddress& address) override;
    CellType detectCellType(const CellAddress& address) override;
    cell_api::ColumnTypeInfo analyzeColumn(uint64_t column) override;
    CellRange getUsedRange() override;
    Spreadsheet& getSpreadsheet() override { return spreadsheet; }
    bool setCellValue(const CellAddress& address, const CellValue& value) override;
    bool setCellFormula(const CellAddress& address, const std::string& formula) override;
    Cell getCell(const CellAddress& address) override;

    uint64_t cachedStateCount();
    WallClockTime getCacheUpdatedAt();

private:
    using SheetPtr = std::shared_ptr<storage::Sheet>;

    void cacheState(const CellAddress& address, const CellState& state);
    void clearCache() { stateCache.clear(); }
    bool commitLocked(const CellEdit& edit);
    // Where one step leads, or the cell itself at an edge it may not leave.
    // (last row, last column) that can hold a value: no cell past either holds one.
    static std::pair<int64_t, int64_t> valueExtent(storage::Sheet& sheet);
    static CellAddress step(storage::Sheet& sheet, const CellAddress& from, NavigationDirection direction,
                            bool wrap);

    Spreadsheet& spreadsheet;
    CellEdit activeEdit;
    bool editing = false;
    std::unordered_map<CellAddress, CellState> stateCache;
    WallClockTime cacheUpdatedAt;
    uint64_t maxCachedStates = kMaxCachedStates;
    // Read once: asking the zone for every cached state costs more than the state.
    core::TimeZone localZone = core::localTimeZone();
    // Pool threads and range operations reach the cache, the edit state and
    // the sheet through here; range operations call the single-cell ones.
    std::recursive_mutex mutex;
};

}  // namespace spreadsheet::api
