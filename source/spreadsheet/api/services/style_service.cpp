/*
 * Keeps cell styles in a map from address to style, where an entry exists only for cells that were
 * given a style of their own. The setters for single properties go through updateCellStyle, which
 * reads the effective style, edits a copy and stores it back, while range writes and presets put
 * whole styles into the map. Presets and copied styles are stored by value, so a cell keeps its
 * look when the preset or source cell changes later. Text addresses are parsed first and then
 * handed to the overloads that take typed addresses, with parse failures turned into error
 * results.
 */
#include "spreadsheet/api/services/style_service.h"

#include <exception>
#include <unordered_set>

namespace spreadsheet::api::services {

namespace {

// Shared by applyPreset, removePreset and getPreset, which append the requested name.
const char* kPresetNotFound = "Style preset not found: ";

// Starts from the default style, so a field that the change leaves alone keeps its default value.
CellStyleInfo defaultWith(const std::function<void(CellStyleInfo&)>& change) {
    CellStyleInfo style = CellStyleInfo::createDefault();
    change(style);
    return style;
}

// These three kinds share dateDefaultStyle, for reading and for writing.
bool isDateKind(CellType type) {
    return type == CellType::Date || type == CellType::Time || type == CellType::DateTime;
}

// Runs an action that may raise; a raised message follows the prefix.
template <typename Action>
Result<void> guarded(const std::string& prefix, Action&& action) {
    // The prefix is added only to raised exceptions. An error result that the action returns
    // passes through unchanged, so nested guards do not stack their prefixes.
    try {
        return action();
    } catch (const std::exception& e) {
        return Result<void>::err(prefix + e.what());
    }
}

}  // namespace

// The type defaults can be replaced later through setDefaultStyleForType. getCellStyle does not
// consult them: a cell without its own style gets the plain default whatever its value kind.
StyleService::StyleService()
    : numberDefaultStyle(defaultWith([](CellStyleInfo& s) {
          s.horizontalAlign = Alignment::RIGHT;
          s.numberFormat = "#,##0.00";
      })),
      textDefaultStyle(defaultWith([](CellStyleInfo& s) { s.horizontalAlign = Alignment::LEFT; })),
      dateDefaultStyle(defaultWith([](CellStyleInfo& s) {
          s.horizontalAlign = Alignment::CENTER;
          s.numberFormat = "yyyy-mm-dd";
      })),
      accentStyle(defaultWith([](CellStyleInfo& s) { s.textColor = Color{0, 0, 128, 255}; })) {
    initializePresets();
}

// Built-in presets are ordinary table entries, so addPreset can overwrite them and removePreset
// can drop them.
void StyleService::initializePresets() {
    presets["header"] = defaultWith([](CellStyleInfo& s) {
        s.backgroundColor = Color{240, 240, 240, 255};
        s.bold = true;
        s.horizontalAlign = Alignment::CENTER;
    });
    presets["title"] = defaultWith([](CellStyleInfo& s) {
        s.fontSize = 16.0f;
        s.bold = true;
        s.horizontalAlign = Alignment::CENTER;
    });
    presets["currency"] = defaultWith([](CellStyleInfo& s) {
        s.numberFormat = "$#,##0.00";
        s.horizontalAlign = Alignment::RIGHT;
    });
    presets["percent"] = defaultWith([](CellStyleInfo& s) {
        s.numberFormat = "0.00%";
        s.horizontalAlign = Alignment::RIGHT;
    });
    presets["warning"] = defaultWith([](CellStyleInfo& s) {
        s.backgroundColor = Color{255, 255, 200, 255};
        s.textColor = Color{200, 100, 0, 255};
        s.bold = true;
    });
    presets["error"] = defaultWith([](CellStyleInfo& s) {
        s.backgroundColor = Color{255, 200, 200, 255};
        s.textColor = Color{200, 0, 0, 255};
        s.bold = true;
    });
}

Result<void> StyleService::setCellStyle(const CellAddress& address, const CellStyleInfo& style) {
    cellStyles[address] = style;
    return Result<void>::ok();
}

Result<void> StyleService::setCellStyle(const std::string& a1, const CellStyleInfo& style) {
    // Parsing happens inside the guarded action, so a malformed address becomes an error result
    // instead of an exception.
    return guarded("Invalid cell address: ", [&] { return setCellStyle(core::types::parseCellAddress(a1), style); });
}

Result<void> StyleService::setRangeStyle(const CellRange& range, const CellStyleInfo& style) {
    return guarded("Failed to set range style: ", [&] {
        // Writes the map directly rather than through setCellStyle, so a subclass overriding
        // setCellStyle does not see range writes. If an exception stops the walk, cells already
        // written keep the new style.
        range.forEachAddress([&](const CellAddress& address) {
            cellStyles[address] = style;
            return 0;
        });
        return Result<void>::ok();
    });
}

Result<void> StyleService::setRangeStyle(const std::string& rangeText, const CellStyleInfo& style) {
    return guarded("Invalid range: ", [&] { return setRangeStyle(core::types::parseCellRange(rangeText), style); });
}

CellStyleInfo StyleService::getCellStyle(const CellAddress& address) const {
    auto it = cellStyles.find(address);
    return it == cellStyles.end() ? CellStyleInfo::createDefault() : it->second;
}

Result<CellStyleInfo> StyleService::getCellStyle(const std::string& a1) const {
    // Has its own try block because guarded returns only Result<void>, and this call must carry a
    // style.
    try {
        return Result<CellStyleInfo>::ok(getCellStyle(core::types::parseCellAddress(a1)));
    } catch (const std::exception& e) {
        return Result<CellStyleInfo>::err(std::string("Invalid cell address: ") + e.what());
    }
}

Result<void> StyleService::updateCellStyle(const CellAddress& address, const StyleModifier& modifier) {
    return guarded("Failed to update style: ", [&] {
        // The modifier works on a copy, so if it raises, the stored style is unchanged. An empty
        // modifier raises std::bad_function_call, which also comes back as an error.
        CellStyleInfo style = getCellStyle(address);
        modifier(style);
        cellStyles[address] = style;
        return Result<void>::ok();
    });
}

Result<void> StyleService::setTextColor(const CellAddress& address, const Color& color) {
    return updateCellStyle(address, [&](CellStyleInfo& s) { s.textColor = color; });
}

Result<void> StyleService::setBackgroundColor(const CellAddress& address, const Color& color) {
    return updateCellStyle(address, [&](CellStyleInfo& s) { s.backgroundColor = color; });
}

Result<void> StyleService::setFont(const CellAddress& address, const FontSettings& font) {
    // Replaces all six font fields together; to change just one, the caller must fill the others
    // with the cell's current values.
    return updateCellStyle(address, [&](CellStyleInfo& s) {
        s.fontFamily = font.fontFamily;
        s.fontSize = font.fontSize;
        s.bold = font.bold;
        s.italic = font.italic;
        s.underline = font.underline;
        s.strikethrough = font.strikethrough;
    });
}

Result<void> StyleService::ensureCellStyle(const CellAddress& address) {
    // The empty modifier turns the effective style into an own entry. An unstyled cell then holds
    // a stored default and counts in styledCellCount; a styled cell keeps its style.
    return updateCellStyle(address, [](CellStyleInfo&) {});
}

Result<void> StyleService::setAlignment(const CellAddress& address, Alignment horizontal, Alignment vertical) {
    return updateCellStyle(address, [&](CellStyleInfo& s) {
        s.horizontalAlign = horizontal;
        s.verticalAlign = vertical;
    });
}

Result<void> StyleService::setNumberFormat(const CellAddress& address, const std::string& format) {
    return updateCellStyle(address, [&](CellStyleInfo& s) { s.numberFormat = format; });
}

Result<void> StyleService::applyPreset(const CellRange& range, const std::string& name) {
    auto it = presets.find(name);
    if (it == presets.end()) return Result<void>::err(kPresetNotFound + name);
    return setRangeStyle(range, it->second);
}

Result<void> StyleService::copyStyle(const CellAddress& source, const CellAddress& target) {
    // A source without its own style gives the target a stored default entry rather than removing
    // the target's entry.
    return setCellStyle(target, getCellStyle(source));
}

Result<void> StyleService::copyStyleToRange(const CellAddress& source, const CellRange& target) {
    // The source style is copied out before any write, so the target range may include the source
    // cell.
    return setRangeStyle(target, getCellStyle(source));
}

Result<void> StyleService::clearRangeStyles(const CellRange& range) {
    return guarded("Failed to clear range styles: ", [&] {
        range.forEachAddress([&](const CellAddress& address) {
            // Erasing differs from storing the default: the cell leaves the counts, the export and
            // the style searches. Cells without an entry are skipped harmlessly.
            cellStyles.erase(address);
            return 0;
        });
        return Result<void>::ok();
    });
}

Result<void> StyleService::addPreset(const std::string& name, const CellStyleInfo& style) {
    if (name.empty()) return Result<void>::err("Preset name cannot be empty");
    // An existing preset of the same name is replaced.
    presets[name] = style;
    return Result<void>::ok();
}

Result<void> StyleService::removePreset(const std::string& name) {
    if (presets.erase(name) == 0) return Result<void>::err(kPresetNotFound + name);
    return Result<void>::ok();
}

std::vector<std::string> StyleService::getPresetNames() const {
    std::vector<std::string> names;
    // The table is unordered, so callers that need a stable order must sort the names.
    for (const auto& [name, style] : presets) names.push_back(name);
    return names;
}

Result<CellStyleInfo> StyleService::getPreset(const std::string& name) const {
    auto it = presets.find(name);
    if (it == presets.end()) return Result<CellStyleInfo>::err(kPresetNotFound + name);
    return Result<CellStyleInfo>::ok(it->second);
}

// Kinds other than text, number and the date kinds are ignored without an error, and reading them
// back gives the plain default.
void StyleService::setDefaultStyleForType(CellType type, const CellStyleInfo& style) {
    if (type == CellType::Text)
        textDefaultStyle = style;
    else if (type == CellType::Number)
        numberDefaultStyle = style;
    else if (isDateKind(type))
        dateDefaultStyle = style;
}

CellStyleInfo StyleService::getDefaultStyleForType(CellType type) const {
    if (type == CellType::Text) return textDefaultStyle;
    if (type == CellType::Number) return numberDefaultStyle;
    if (isDateKind(type)) return dateDefaultStyle;
    return CellStyleInfo::createDefault();
}

std::vector<CellStyleInfo> StyleService::getUniqueStyles() const {
    std::unordered_set<CellStyleInfo> seen;
    std::vector<CellStyleInfo> unique;
    // insert reports true only for the first of equal styles, so three cells of which two look
    // alike yield two entries. Their order follows the unordered map.
    for (const auto& [address, style] : cellStyles)
        if (seen.insert(style).second) unique.push_back(style);
    return unique;
}

std::vector<CellAddress> StyleService::getCellsWithStyle(const CellStyleInfo& style) const {
    std::vector<CellAddress> cells;
    // Searches own entries only: looking for the default style does not find cells that merely
    // fall back to it.
    for (const auto& [address, own] : cellStyles)
        if (own == style) cells.push_back(address);
    return cells;
}

StyleStatistics StyleService::getStyleStatistics() const {
    StyleStatistics stats;
    stats.styledCellCount = cellStyles.size();
    stats.uniqueStyleCount = getUniqueStyles().size();
    stats.presetCount = presets.size();
    const Color white{255, 255, 255, 255};
    for (const auto& [address, style] : cellStyles) {
        // Flags are counted per cell, not per distinct style: two cells sharing one bold style add
        // 2 to boldCount but 1 to uniqueStyleCount.
        stats.boldCount += style.bold;
        stats.italicCount += style.italic;
        stats.underlineCount += style.underline;
        stats.coloredBackgroundCount += style.backgroundColor != white;
    }
    return stats;
}

std::map<std::string, CellStyleInfo> StyleService::exportStyles() const {
    std::map<std::string, CellStyleInfo> out;
    // The result is sorted by address text, not by position, so A10 comes before A2.
    for (const auto& [address, style] : cellStyles) out[address.toString()] = style;
    return out;
}

Result<void> StyleService::importStyles(const std::map<std::string, CellStyleInfo>& styles) {
    // The old styles go before the first key is parsed, so a failed import does not bring them
    // back.
    cellStyles.clear();
    return guarded("Failed to import styles: ", [&] {
        // Keys are taken in text order, so entries sorted after a bad key are not stored. If two
        // keys parse to the same address, the later one wins.
        for (const auto& [key, style] : styles) cellStyles[core::types::parseCellAddress(key)] = style;
        return Result<void>::ok();
    });
}

}  // namespace spreadsheet::api::services
