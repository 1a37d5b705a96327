#pragma once
// Conditional formats of one sheet: rules that apply a style to the cells of a
// range where a condition on the cell's value holds, the per-cell evaluation
// with its bounded cache, the index-backed bulk evaluation, rule management,
// the sheet's change notifications and the change event sent to one listener.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/events.h"
#include "spreadsheet/core/interfaces/sheet.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/color.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/interfaces.h"

namespace spreadsheet::formatting {

using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using core::types::Color;

// Opaque black, the default of every colour field; it counts as "no colour"
// when the styles of several matching rules are merged.
inline constexpr uint32_t kNoColorArgb = 0xff000000u;

struct ColorScaleData {
    Color minColor;
    Color midColor;
    Color maxColor;
    bool hasMidColor = true;
};

struct DataBarData {
    Color barColor;
    double minValue = std::numeric_limits<double>::quiet_NaN();
    double maxValue = std::numeric_limits<double>::quiet_NaN();
    bool showValue = true;
    bool gradientFill = true;
};

struct IconSetData {
    int32_t iconType = 0;
    std::vector<CellValue> thresholds;
    bool reverseOrder = false;
};

struct ConditionalCondition {
    // Only CellValue conditions ever match; the other kinds are kept and
    // described but never true.
    enum class Type : int32_t {
        CellValue = 0,
        Formula = 1,
        ColorScale = 2,
        DataBar = 3,
        IconSet = 4,
        Text = 5,
        Date = 6,
        Duplicate = 7,
    };
    enum class Operator : int32_t {
        Equal = 0,
        NotEqual = 1,
        GreaterThan = 2,
        LessThan = 3,
        GreaterThanOrEqual = 4,
        LessThanOrEqual = 5,
        Between = 6,
        NotBetween = 7,
        Contains = 8,
        NotContains = 9,
        StartsWith = 10,
        EndsWith = 11,
        IsEmpty = 12,
        IsNotEmpty = 13,
    };

    Type type = Type::CellValue;
    Operator operator_ = Operator::Equal;  // "operator" is reserved in C++
    std::vector<CellValue> values;         // the operands: first and second are used
    ColorScaleData colorScale;
    DataBarData dataBar;
    IconSetData iconSet;
};

// Member names as they appear in descriptions and stored files.
const char* conditionTypeName(ConditionalCondition::Type type);
const char* conditionOperatorName(ConditionalCondition::Operator op);
// Name to member; a name that is no member raises
// "<Enum> does not have a member named '<name>'".
ConditionalCondition::Type parseConditionTypeName(std::string_view name);
ConditionalCondition::Operator parseConditionOperatorName(std::string_view name);

// Each value travels with a flag saying it was given; only flagged values are
// stored in files, while evaluation merges the values themselves.
struct ConditionalStyle {
    Color backgroundColor;
    bool hasBackgroundColor = false;
    Color fontColor;
    bool hasFontColor = false;
    bool fontBold = false;
    bool hasFontBold = false;
    bool fontItalic = false;
    bool hasFontItalic = false;
    bool fontUnderline = false;
    bool hasFontUnderline = false;
    bool fontStrikethrough = false;
    bool hasFontStrikethrough = false;
    // Carried along with the style; no operation sets or reads them.
    Color borderColor;
    bool hasBorderColor = false;
    std::string numberFormat;
    bool hasNumberFormat = false;

    bool operator==(const ConditionalStyle&) const = default;
};

struct ConditionalFormatRule {
    std::string id;  // random version-4 UUID, made when the rule is added
    CellRange range;
    ConditionalCondition condition;
    ConditionalStyle style;
    int32_t priority = 0;  // lower is evaluated first
    bool enabled = true;
    std::string description;
    int64_t modifiedAt = 0;                // 100-nanosecond ticks
    std::vector<std::string> columnNames;  // letters of the range's columns, first to last
    bool stopIfTrue = false;               // a match ends the evaluation of later rules for the cell
};

// One evaluated cell.
struct CellFormatCache {
    CellAddress address;
    std::vector<std::string> matchedRuleIds;  // in evaluation order
    ConditionalStyle style;                   // the merged style
    int64_t evaluatedAt = 0;                  // 100-nanosecond ticks, strictly increasing per manager
    CellValue cellValue;                      // the value the style was computed from
};

enum class ChangeType : int32_t {
    RuleAdded = 0,
    RuleRemoved = 1,
    RuleModified = 2,
    RuleToggled = 3,
    AllRulesCleared = 4,
    CellValueChanged = 5,
    ColumnTypeChanged = 6,
    RangeModified = 7,
};

const char* changeTypeName(ChangeType type);

class ConditionalFormatChangedEvent : public core::BaseSpreadsheetEvent {
public:
    ConditionalFormatChangedEvent(ChangeType changeType, std::string ruleId, const CellRange& range,
                                  std::string details);

    core::EventType getType() const override { return core::EventType::ConditionalFormatChanged; }
    // "ConditionalFormat <change>", then " (rule: <id>)" and " - <details>" when present.
    std::string getDescription() const override;

    virtual ChangeType getChangeType() const { return changeType; }
    virtual std::string getRuleId() const { return ruleId; }
    virtual CellRange getRange() const { return range; }
    virtual std::string getDetails() const { return details; }

private:
    ChangeType changeType;
    std::string ruleId;
    CellRange range;
    std::string details;
};

struct ConditionalFormatStatistics {
    int64_t totalRules = 0;
    int64_t enabledRules = 0;
    int64_t cachedCells = 0;
    int64_t coveredCells = 0;          // rows x columns summed over enabled rules
    std::vector<std::string> columns;  // distinct column letters of enabled rules, no fixed order
};

// Whether a condition holds for a cell value, evaluated on the value alone.
bool conditionMatches(const ConditionalCondition& condition, const CellValue& value);

class ConditionalFormattingManager {
public:
    using ChangeHandler = std::function<void(const ConditionalFormatChangedEvent&)>;
    using IIndexManager = services::indexing::IIndexManager;
    using RowList = services::indexing::RowList;

    // Neither the sheet nor the index manager is owned; the index manager may be null.
    explicit ConditionalFormattingManager(core::interfaces::ISheet* sheet, IIndexManager* indexManager = nullptr);
    virtual ~ConditionalFormattingManager() = default;

    ConditionalFormattingManager(const ConditionalFormattingManager&) = delete;
    ConditionalFormattingManager& operator=(const ConditionalFormattingManager&) = delete;

    // Rule management.
    virtual std::string addRule(const CellRange& range, const ConditionalCondition& condition,
                                const ConditionalStyle& style, const std::string& description, int32_t priority);
    virtual bool removeRule(const std::string& id);
    // Removes every rule whose range equals the given one exactly.
    virtual void removeRulesInRange(const CellRange& range);
    // Drops every rule covering the column, whose values just changed kind.
    virtual void onColumnTypeChanged(uint64_t column);
    virtual bool updateRule(const std::string& id, const ConditionalCondition& condition,
                            const ConditionalStyle& style);
    virtual bool setRuleEnabled(const std::string& id, bool enabled);
    virtual bool setStopIfTrue(const std::string& id, bool stopIfTrue);
    virtual void clearAllRules();

    // Evaluation.
    // The cell's effective conditional style; the default style when no rule matches.
    virtual ConditionalStyle getCellFormat(const CellAddress& address);
    virtual void applyToRange(const CellRange& range);
    // Ranges of more than 100 cells go through the column indexes when there are any.
    virtual bool useIndexForRange(const CellRange& range);
    virtual void applyToRangeWithIndex(const CellRange& range);
    // Rows of the column that its index reports for the condition; empty for
    // conditions without an index query.
    virtual RowList queryIndexRows(const ConditionalCondition& condition, uint64_t column);

    // Notifications from the sheet. Addresses and columns are the ones the user sees.
    virtual void onCellChanged(const CellAddress& address, const CellValue& oldValue, const CellValue& newValue);
    virtual void onRangeChanged(const CellRange& range);
    // delta: rows inserted (positive) or minus the rows deleted.
    virtual void onRowsChanged(int32_t at, int32_t delta, bool isInsert);
    virtual void onColumnsChanged(int32_t at, int32_t delta, bool isInsert);
    virtual void onRangeCleared(const CellRange& range);

    // Queries and settings.
    virtual std::vector<ConditionalFormatRule> getAllRules();
    virtual std::vector<ConditionalFormatRule> getRulesForRange(const CellRange& range);
    virtual std::vector<ConditionalFormatRule> getRulesForCell(const CellAddress& address);
    virtual void setAutoApply(bool autoApply);
    virtual void setUseIndex(bool useIndex);
    virtual void setIndexManager(IIndexManager* indexManager);
    virtual void setChangeHandler(ChangeHandler handler);
    virtual ConditionalFormatStatistics getStatistics();
    virtual void invalidateCache(const CellRange& range);
    virtual void reapplyAll();

    // "Format cells where value equals 5", "Format cells with type: Formula", ...
    static std::string describeCondition(const ConditionalCondition& condition);

    // Read-only views for the sheet's owners.
    const std::unordered_map<CellAddress, CellFormatCache>& getFormatCache() const { return formatCache; }
    bool isAutoApply() const { return autoApply; }
    bool isUseIndex() const { return useIndex; }
    int64_t getMaxCacheSize() const { return maxCacheSize; }

private:
    // Cache bookkeeping: every store and erase goes through these two so the
    // age order stays in step with the map.
    void storeCacheEntry(CellFormatCache entry);
    void eraseCacheEntry(const CellAddress& address);
    void trimCache();
    int64_t nextEvaluationStamp();

    CellValue readValue(const CellAddress& address);
    // Whether the index can answer this condition for the column right now.
    bool canUseIndex(const ConditionalCondition& condition, uint64_t column);
    bool ruleMatchesCell(const ConditionalFormatRule& rule, const CellAddress& address, const CellValue& value);
    // Walks the enabled rules covering the cell in order and builds its entry.
    CellFormatCache evaluateCell(const CellAddress& address, const CellValue& value);
    ConditionalFormatRule* findRule(const std::string& id);
    void sortRules();
    void notify(ChangeType type, const std::string& ruleId, const CellRange& range, const std::string& details = {});
    // Evaluates the cells of the range that at least one enabled rule covers.
    void applyToCoveredCells(const CellRange& range);
    // Moves every rule's rows (or columns) for an insertion or deletion,
    // drops rules with nothing left, then empties the cache and re-applies.
    void shiftRules(int32_t at, int32_t delta, bool isInsert, bool alongRows);
    // Invalidate, event, re-apply: the tail shared by the per-rule changes.
    void afterRuleChange(ChangeType type, const std::string& id, const CellRange& range);

    std::vector<ConditionalFormatRule> rules;  // sorted by priority ascending
    std::unordered_map<CellAddress, CellFormatCache> formatCache;
    core::interfaces::ISheet* sheet = nullptr;
    bool autoApply = true;
    int64_t maxCacheSize = 10000;
    ChangeHandler changeHandler;
    IIndexManager* indexManager = nullptr;
    bool useIndex = true;

    // evaluatedAt -> address, oldest first; stamps are unique per manager.
    std::map<int64_t, CellAddress> cacheAge;
    int64_t lastStamp = 0;
};

}  // namespace spreadsheet::formatting
