#pragma once
// The value part of a stored cell: field for field the same record as CellValue.

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::core {

using CellData = types::CellValue;

}  // namespace spreadsheet::core
