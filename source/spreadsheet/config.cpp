/*
 * Hands out one settings record, built from its defaults on first use, and prints debug lines only
 * if that record allows.
 */
#include "spreadsheet/config.h"

#include <cstdio>
#include <string>

namespace spreadsheet::config {

const SpreadsheetConfig& spreadsheetConfig() {
    static const SpreadsheetConfig instance{};
    return instance;
}

void debugLog(std::string_view text) {
    if (!spreadsheetConfig().debugMode) return;
    std::string line = "[DEBUG] " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace spreadsheet::config
