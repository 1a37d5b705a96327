#pragma once
// The engine's process-wide settings record. Only debugMode is consulted; the
// other values are the defaults the engine's parts hold again in their own constants.

#include <cstdint>
#include <string_view>

namespace spreadsheet::config {

struct SpreadsheetConfig {
    bool debugMode = false;
    bool verboseLogging = false;
    bool enableUndo = true;
    uint64_t maxUndoLevels = 100;
    uint64_t maxRedoLevels = 100;
    uint64_t maxRows = 1048576;
    uint64_t maxColumns = 702;
    uint64_t cellCacheSize = 10000;
    uint64_t pageSizeKb = 1024;
    uint64_t importBatchSize = 1000;
    uint64_t rowsPerPage = 10000;
    bool enableIndexing = true;
    bool enableIndexCache = false;
    bool enableMacros = false;
    uint64_t formulaHistoryDepth = 100;
    bool enableFormulas = true;
    bool enableValidation = true;
    bool enableProfiling = false;
    bool enableTelemetry = false;
    uint64_t readBufferSize = 4096;
    uint64_t writeBufferSize = 4096;
    uint64_t pagedModeThreshold = 104857600;
    uint64_t workerThreads = 0;
    uint64_t maxConcurrentOperations = 4;
    uint64_t progressIntervalMs = 1000;
};

// The one instance, fixed when the engine starts.
const SpreadsheetConfig& spreadsheetConfig();

// "[DEBUG] " + text on standard output when debugMode is set; nothing otherwise.
void debugLog(std::string_view text);

}  // namespace spreadsheet::config
