#pragma once
// A style store of its own: per-cell styles, default styles for some value
// kinds and a table of named presets. It holds no sheet and never touches the
// styles that sheets keep with their cells.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/api/styling.h"
#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::api::services {

using core::errors::Result;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellType;

struct StyleStatistics {
    uint64_t styledCellCount = 0;
    uint64_t uniqueStyleCount = 0;
    uint64_t presetCount = 0;
    uint64_t boldCount = 0;
    uint64_t italicCount = 0;
    uint64_t underlineCount = 0;
    uint64_t coloredBackgroundCount = 0;

    bool operator==(const StyleStatistics&) const = default;
};

class StyleService {
public:
    using StyleModifier = std::function<void(CellStyleInfo&)>;

    StyleService();
    virtual ~StyleService() = default;

    virtual Result<void> setCellStyle(const CellAddress& address, const CellStyleInfo& style);
    virtual Result<void> setCellStyle(const std::string& a1, const CellStyleInfo& style);
    virtual Result<void> setRangeStyle(const CellRange& range, const CellStyleInfo& style);
    virtual Result<void> setRangeStyle(const std::string& rangeText, const CellStyleInfo& style);
    // The cell's own style, or the default style when it has none.
    virtual CellStyleInfo getCellStyle(const CellAddress& address) const;
    virtual Result<CellStyleInfo> getCellStyle(const std::string& a1) const;
    // Edits the effective style and stores it as the cell's own.
    virtual Result<void> updateCellStyle(const CellAddress& address, const StyleModifier& modifier);
    virtual Result<void> setTextColor(const CellAddress& address, const Color& color);
    virtual Result<void> setBackgroundColor(const CellAddress& address, const Color& color);
    virtual Result<void> setFont(const CellAddress& address, const FontSettings& font);
    virtual Result<void> ensureCellStyle(const CellAddress& address);
    virtual Result<void> setAlignment(const CellAddress& address, Alignment horizontal, Alignment vertical);
    virtual Result<void> setNumberFormat(const CellAddress& address, const std::string& format);
    virtual Result<void> applyPreset(const CellRange& range, const std::string& name);
    virtual Result<void> copyStyle(const CellAddress& source, const CellAddress& target);
    virtual Result<void> copyStyleToRange(const CellAddress& source, const CellRange& target);
    virtual Result<void> clearRangeStyles(const CellRange& range);
    virtual Result<void> addPreset(const std::string& name, const CellStyleInfo& style);
    virtual Result<void> removePreset(const std::string& name);
    virtual std::vector<std::string> getPresetNames() const;
    virtual Result<CellStyleInfo> getPreset(const std::string& name) const;
    virtual void setDefaultStyleForType(CellType type, const CellStyleInfo& style);
    virtual CellStyleInfo getDefaultStyleForType(CellType type) const;
    virtual std::vector<CellStyleInfo> getUniqueStyles() const;
    virtual std::vector<CellAddress> getCellsWithStyle(const CellStyleInfo& style) const;
    virtual StyleStatistics getStyleStatistics() const;
    // Own styles keyed by the cell's A1 text.
    virtual std::map<std::string, CellStyleInfo> exportStyles() const;
    // Replaces every own style with the given ones; a key that is no cell
    // address stops the import (styles stored before it stay).
    virtual Result<void> importStyles(const std::map<std::string, CellStyleInfo>& styles);

private:
    void initializePresets();

    std::unordered_map<CellAddress, CellStyleInfo> cellStyles;
    CellStyleInfo numberDefaultStyle;
    CellStyleInfo textDefaultStyle;
    CellStyleInfo dateDefaultStyle;
    CellStyleInfo accentStyle;  // kept with the defaults; nothing reads it
    std::unordered_map<std::string, CellStyleInfo> presets;
};

}  // namespace spreadsheet::api::services
