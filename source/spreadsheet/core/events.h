#pragma once
// Base records of the engine's change events: the event interface with its
// numeric type codes, and the base class that stamps the creation time and
// carries the cancel flags.

#include <cstdint>
#include <string>

namespace spreadsheet::core {

// Numeric type codes of change events; 7 and 9 to 12 are unused.
enum class EventType : int32_t {
    CellChanged = 0,
    SelectionChanged = 1,
    ActiveCellChanged = 2,
    SheetStructureChanged = 3,
    ValidationFailed = 4,
    FormulaRecalculated = 5,
    ColumnTypeChanged = 6,
    ConditionalFormatChanged = 8,
    ZoomChanged = 13,
};

class ISpreadsheetEvent {
public:
    virtual ~ISpreadsheetEvent() = default;

    virtual EventType getType() const = 0;
    virtual std::string getDescription() const = 0;
    // Creation time in whole seconds since 1970-01-01 UTC.
    virtual int64_t getTimestamp() const = 0;
    virtual bool isCancelable() const = 0;
    // Marks the event cancelled; does nothing on an event that cannot be cancelled.
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

class BaseSpreadsheetEvent : public ISpreadsheetEvent {
public:
    explicit BaseSpreadsheetEvent(bool cancelable);

    int64_t getTimestamp() const override { return timestamp; }
    bool isCancelable() const override { return cancelable; }
    void cancel() override;
    bool isCancelled() const override { return cancelled; }

protected:
    int64_t timestamp = 0;
    bool cancelled = false;
    bool cancelable = false;
};

// The current time as Unix seconds, clamped to the 32-bit range and widened.
int64_t currentEventTimestamp();

}  // namespace spreadsheet::core
