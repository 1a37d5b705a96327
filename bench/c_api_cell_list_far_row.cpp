// Opening a workbook whose sheet is a list of four cells, two of them on
// row 1 and two on a row far down, through ss_load_file: the load indexes
// both typed columns. One line per far row:
//   RESULT far row <row> load <ms> ms   peak +<MiB> MiB
// Memory should follow the cells, not the row they reach.
// Usage: bench_c_api_cell_list_far_row

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/services/persistence/compression_handler.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;

// A workbook of a typed two-column table whose cell list is replaced by one
// reaching `farRow`.
std::string writeWorkbook(const fs::path& folder, long farRow) {
    const fs::path csv = folder / "source.csv";
    std::ofstream(csv, std::ios::binary) << "id,name\n1,alpha\n2,beta\n";
    const std::string path = (folder / ("far" + std::to_string(farRow) + ".tbx")).string();
    SS_Spreadsheet* source = ss_create();
    if (!source || ss_load_csv(source, csv.c_str()) != 0 || ss_save_file(source, path.c_str()) != 0) {
        std::fprintf(stderr, "cannot write the workbook\n");
        std::exit(1);
    }
    ss_destroy(source);
    const fs::path unpacked = folder / "unpacked";
    fs::remove_all(unpacked);
    spreadsheet::services::persistence::CompressionHandler zip;
    zip.extractAll(path, unpacked);
    std::ofstream(unpacked / "data" / "sheet0.csv", std::ios::binary | std::ios::trunc)
        << "ROW,COL,VALUE,FORMULA,TYPE\n0,0,id,,TEXT\n0,1,name,,TEXT\n1,0,5,,NUMBER\n1,1,near,,TEXT\n" << farRow
        << ",0,7,,NUMBER\n" << farRow << ",1,far,,TEXT\n";
    fs::remove(path);
    zip.compressDirectory(unpacked, path);
    return path;
}

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / ("tamborix_bench_far_row_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    if (ss_initialize() != 0) return 1;
    for (long farRow : {1000000L, 10000000L, 99999999L}) {
        const std::string path = writeWorkbook(folder, farRow);
        SS_Spreadsheet* handle = ss_create();
        tamborix::support::resetMemoryPeak();
        const double before = tamborix::support::processMemoryMiB("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = ss_load_file(handle, path.c_str());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const double peak = tamborix::support::processMemoryMiB("VmHWM:") - before;
        if (result != 0) std::printf("far row %ld: load failed: %s\n", farRow, ss_get_last_error(handle));
        std::printf("RESULT far row %ld load %.1f ms   peak +%.1f MiB\n", farRow, ms, peak);
        std::fflush(stdout);
        ss_destroy(handle);
    }
    ss_shutdown();
    fs::remove_all(folder);
    return 0;
}
