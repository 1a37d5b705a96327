#pragma once
// The sizes a benchmark of generated tables runs at, and the folder its
// files and the engine's pages go to.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace tamborix::bench {

// Runs `runSize(folder, rows)` for each row count given on the command line
// (the defaults when none is), in a folder of `name` and this process's id
// under $TAMBORIX_BENCH_DIR or the temporary folder; the engine's pages and
// index cache go there too (TMPDIR), and the folder is removed at the end.
// 0 when every run answered true, else 1.
inline int runSizes(int argc, char** argv, std::vector<long> defaults, const std::string& name,
                    const std::function<bool(const std::filesystem::path&, long)>& runSize) {
    namespace fs = std::filesystem;
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) {
        const long rows = std::atol(argv[i]);
        if (rows > 0) sizes.push_back(rows);
    }
    if (sizes.empty()) sizes = std::move(defaults);
    const char* given = std::getenv("TAMBORIX_BENCH_DIR");
    const fs::path folder =
        (given && *given ? fs::path(given) : fs::temp_directory_path()) / (name + "_" + std::to_string(::getpid()));
    fs::create_directories(folder / "tmp");
    ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
    bool ok = true;
    for (long rows : sizes) ok = runSize(folder, rows) && ok;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return ok ? 0 : 1;
}

}  // namespace tamborix::bench
