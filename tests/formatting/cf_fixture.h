/*
 * Gives each test a fresh sheet and a manager that reads from it; a test puts values in the sheet,
 * adds rules and asks for a cell's style.
 */
#pragma once
// Shared set-up for the conditional-formatting tests: a manager over a
// map-backed sheet, and short ways to write conditions, styles and values.

#include <gtest/gtest.h>

#include <initializer_list>

#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "support/fake_cell_storage.h"

namespace tamborix::test {

using namespace spreadsheet::formatting;
using spreadsheet::core::types::Color;
using Op = ConditionalCondition::Operator;

inline CellValue num(double v) { return CellValue::fromNumberFormatted(v); }
inline CellValue txt(const char* t) { return CellValue::fromText(t); }
inline CellRange rng(const char* a1) { return spreadsheet::core::types::parseCellRange(a1); }
inline CellAddress at(const char* a1) { return spreadsheet::core::types::parseCellAddress(a1); }

// The operands keep their order, so Between takes the lower bound first; IsEmpty and IsNotEmpty
// need none.
inline ConditionalCondition when(Op op, std::initializer_list<CellValue> values = {}) {
    ConditionalCondition c;
    c.operator_ = op;
    c.values = values;
    return c;
}

inline const Color kRed = Color::fromRGBA(255, 0, 0, 255);
inline const Color kBlue = Color::fromRGBA(0, 0, 255, 255);
inline const Color kGreen = Color::fromRGBA(0, 128, 0, 255);

// Sets the flag along with the colour, as the two are separate fields.
inline ConditionalStyle fill(Color c) {
    ConditionalStyle s;
    s.backgroundColor = c;
    s.hasBackgroundColor = true;
    return s;
}

class CfTest : public ::testing::Test {
protected:
    FakeCellStorage sheet;
    // Holds a pointer to the sheet, so it must stay declared after it.
    ConditionalFormattingManager cf{&sheet};
};

}  // namespace tamborix::test
