// Formulas: parsing and evaluating any text on a small sheet; the parser's
// messages are UTF-8 when the formula is, the evaluation answers the same
// twice, and inserting then deleting rows or columns moves every reference back.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/formula/formula_updater.h"
#include "spreadsheet/formula/parser.h"
#include "spreadsheet/storage/sheet.h"

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::isValidUtf8;
using spreadsheet::formula::ASTNode;
using spreadsheet::formula::FormulaParser;
using spreadsheet::formula::FormulaUpdater;
using spreadsheet::formula::NodeType;
using spreadsheet::storage::Sheet;

namespace {

size_t refCount(const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find("#REF!"); at != std::string::npos; at = text.find("#REF!", at + 1)) ++count;
    return count;
}

Sheet& sheet() {
    static Sheet* instance = [] {
        auto* made = new Sheet("S");
        made->setCellValue(CellAddress(0, 0), CellValue::fromInteger(3));
        made->setCellValue(CellAddress(1, 0), CellValue::fromText("text"));
        made->setCellValue(CellAddress(2, 0), CellValue::fromNumberFormatted(-2.5));
        made->setCellValue(CellAddress(0, 1), CellValue::fromBoolean(true));
        made->setCellFormula(CellAddress(1, 1), "=A1*2");
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool utf8 = isValidUtf8(text);
    try {
        ASTNode tree = FormulaParser().parse(text);
        if (utf8 && tree.type == NodeType::Error) FUZZ_CHECK(isValidUtf8(tree.value));
    } catch (const std::exception& e) {
        // A bad first token raises; evaluation below turns it into an error value.
        if (utf8) FUZZ_CHECK(isValidUtf8(e.what()));
    }

    Sheet& s = sheet();
    const CellAddress cell(5, 5);
    s.setCellFormula(cell, text);
    const std::string first = s.getCellValue(cell).toString();
    FUZZ_CHECK(s.getCellValue(cell).toString() == first);
    s.setCellFormula(cell, "");

    // Inserting then deleting rows or columns moves every reference back: once
    // the references are in their written form (upper case, no leading
    // zeros), a second round gives the same text. An insert that pushes a
    // reference off the sheet makes it "#REF!" for good.
    auto roundTrip = [](const std::string& formula, int32_t at, bool rows) {
        return rows ? FormulaUpdater::updateFormulaForDeleteRows(
                          FormulaUpdater::updateFormulaForInsertRows(formula, at, 3), at, 3)
                    : FormulaUpdater::updateFormulaForDeleteColumns(
                          FormulaUpdater::updateFormulaForInsertColumns(formula, at, 3), at, 3);
    };
    for (int32_t at : {0, 2}) {
        for (bool rows : {true, false}) {
            const std::string once = roundTrip(text, at, rows);
            if (refCount(once) == refCount(text)) FUZZ_CHECK(roundTrip(once, at, rows) == once);
        }
    }
    return 0;
}
