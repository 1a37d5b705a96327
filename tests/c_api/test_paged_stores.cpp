// The disk pages of paged tables through the C interface: a table's store
// goes when the table is closed or replaced, a load sweeps the stores no one
// holds, a failed load leaves no pages behind, and a page file gone while
// its table is open fails what would read it.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "c_api_fixture.h"
#include "search_support.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/paged/page_cache.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/utils/background_queue.h"
#include "../storage_paged/temp_folder.h"

using c_api_test::CApiTest;
namespace fs = std::filesystem;

namespace {

// Stores go below a $TMPDIR of the test's own.
class PagedStores : public CApiTest {
protected:
    void SetUp() override {
        CApiTest::SetUp();
        tmpdir_ = std::make_unique<tamborix::test::ScopedTmpdir>((dir_ / "tmp").string());
        fs::create_directories(dir_ / "tmp");
    }
    void TearDown() override {
        CApiTest::TearDown();
        tmpdir_.reset();
    }

    fs::path storesFolder() const {
        return dir_ / "tmp" / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged";
    }
    // The stores left once the tables let go and the removals handed to the
    // background have run.
    std::set<std::string> stores() const {
        spreadsheet::c_api::waitForBackgroundReleases();
        spreadsheet::storage::paged::waitForStoreRemovals();
        return storeEntries();
    }
    // What the stores' folder holds now.
    std::set<std::string> storeEntries() const {
        std::set<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(storesFolder(), error), end; !error && it != end; it.increment(error))
            names.insert(it->path().filename().string());
        return names;
    }

    // A file of the paged threshold's size: `rows` rows "<row>,<tag>" under a
    // header, then padding (a sparse file, so it costs no disk).
    std::string writePagedFile(const std::string& name, const std::string& tag, int rows = 12000) {
        std::string text = "id,tag\n";
        for (int row = 1; row <= rows; ++row) text += std::to_string(row) + "," + tag + "\n";
        std::string path = writeFile(name, text);
        fs::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        return path;
    }

public:
    SS_Spreadsheet* newHandle() {
        SS_Spreadsheet* handle = ss_create();
        EXPECT_NE(handle, nullptr);
        handles_.push_back(handle);
        return handle;
    }
    void destroy(SS_Spreadsheet* handle) {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
        ss_destroy(handle);
    }

    static std::string cell(SS_Spreadsheet* handle, int row, int column) {
        SS_CellValue value{};
        if (ss_get_cell(handle, row, column, &value) != 0) return "<error>";
        return value.text;
    }

    std::unique_ptr<tamborix::test::ScopedTmpdir> tmpdir_;
};

// Holds a background queue's thread until released, so that what is queued
// behind it has surely not run yet.
class QueueGate {
public:
    explicit QueueGate(spreadsheet::utils::BackgroundQueue& queue) : open_(opened_.get_future().share()) {
        std::shared_future<void> open = open_;
        queue.post([open] { open.wait(); });
    }
    ~QueueGate() { release(); }
    void release() {
        if (!released_) opened_.set_value();
        released_ = true;
    }

private:
    std::promise<void> opened_;
    std::shared_future<void> open_;
    bool released_ = false;
};

}  // namespace

// Whatever ends a paged table (the tab's close, a load of another file,
// paged or not, ss_destroy) removes its store; a second handle on the same
// file has a store of its own. A load sweeps the stores no one holds (left by
// a process that ended without closing its tables) before it writes its own
// and keeps those another handle holds; ss_shutdown sweeps the same way.
TEST_F(PagedStores, ATablesStoreGoesWithItAndLoadsSweepWhatNoOneHolds) {
    const std::string first = writePagedFile("first.csv", "one");
    const std::string second = writePagedFile("second.csv", "two");
    const std::string small = writeFile("small.csv", "a,b\n1,2\n");
    const auto plantLeftover = [&](const std::string& name) {
        fs::create_directories(storesFolder() / name);
        std::ofstream(storesFolder() / name / "page_00000.bin") << std::string(4096, 'p');
    };

    SS_Spreadsheet* a = newHandle();
    ASSERT_EQ(ss_load_csv(a, first.c_str()), 0) << ss_get_last_error(a);
    ASSERT_EQ(ss_get_storage_mode(a), 1);
    ASSERT_EQ(stores().size(), 1u);
    EXPECT_EQ(ss_close_paged_storage(a), 0);  // the tab's close
    EXPECT_TRUE(stores().empty());

    ASSERT_EQ(ss_load_csv(a, first.c_str()), 0);
    ASSERT_EQ(stores().size(), 1u);
    const std::string replaced = *stores().begin();
    ASSERT_EQ(ss_load_csv(a, second.c_str()), 0);
    EXPECT_EQ(stores().size(), 1u);
    EXPECT_EQ(stores().count(replaced), 0u);
    const std::string held = *stores().begin();
    EXPECT_EQ(cell(a, 5, 1), "two");

    // A second handle on the same file: a sibling store; the leftovers go.
    plantLeftover("00112233445566AA");
    plantLeftover("00112233445566AA-3");
    SS_Spreadsheet* b = newHandle();
    ASSERT_EQ(ss_load_csv(b, second.c_str()), 0);
    EXPECT_EQ(stores().size(), 2u);
    EXPECT_EQ(stores().count(held), 1u);
    EXPECT_EQ(stores().count("00112233445566AA"), 0u);
    EXPECT_EQ(stores().count("00112233445566AA-3"), 0u);
    EXPECT_EQ(cell(a, 7, 1), "two");

    plantLeftover("00112233445566BB");
    ss_shutdown();
    EXPECT_EQ(stores().size(), 2u);
    EXPECT_EQ(stores().count("00112233445566BB"), 0u);
    ASSERT_EQ(ss_initialize(), 0);

    ASSERT_EQ(ss_load_csv(a, small.c_str()), 0);
    EXPECT_EQ(stores().size(), 1u);
    EXPECT_EQ(stores().count(held), 0u);
    EXPECT_EQ(cell(b, 12000, 1), "two");
    destroy(b);
    EXPECT_TRUE(stores().empty());
}

// A paged load that fails for want of room (no file may grow past a few
// KiB) says why, leaves none of its pages behind and keeps the table that
// was open before.
TEST_F(PagedStores, AFailedPagedLoadLeavesNoPagesAndKeepsTheTable) {
    const std::string large = writePagedFile("large.csv", "x");
    SS_Spreadsheet* handle = newHandle();
    ASSERT_EQ(ss_load_csv(handle, writeFile("small.csv", "a,b\nkept,2\n").c_str()), 0);
    int32_t result = 0;
    std::string message;
    {
        tamborix::test::FileSizeLimit limit(4096);
        result = ss_load_csv(handle, large.c_str());
        message = ss_get_last_error(handle);
    }
    EXPECT_LT(result, 0);
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_TRUE(stores().empty());
    EXPECT_EQ(ss_get_storage_mode(handle), 0);
    EXPECT_EQ(cell(handle, 1, 0), "kept");
}

// ss_destroy of a paged table returns while neither the release of its
// objects nor the removal of its store has run (both queues are held shut):
// the store's folder is out of its place at once, and a table of the same
// file opened meanwhile gets that place and its own pages, which the old
// store's removal leaves alone. Once the removals ran nothing of the old
// store is left, and nothing at all once the new table is closed too.
TEST_F(PagedStores, AClosedTablesStoreGoesInTheBackgroundApartFromANewStoreOfTheFile) {
    const std::string path = writePagedFile("big.csv", "old", 25000);
    SS_Spreadsheet* closing = ss_create();
    ASSERT_NE(closing, nullptr);
    ASSERT_EQ(ss_load_csv(closing, path.c_str()), 0) << ss_get_last_error(closing);
    ASSERT_EQ(ss_get_storage_mode(closing), 1);
    ASSERT_EQ(storeEntries().size(), 1u);
    const std::string place = *storeEntries().begin();

    std::set<std::string> whileRemoving;
    {
        QueueGate releases(spreadsheet::utils::BackgroundQueue::releases());
        QueueGate removals(spreadsheet::utils::BackgroundQueue::removals());
        ss_destroy(closing);
        EXPECT_EQ(storeEntries().count(place), 0u);
        ASSERT_EQ(storeEntries().size(), 1u);  // the old store, moved away
        EXPECT_TRUE(storeEntries().begin()->starts_with("removing-"));

        SS_Spreadsheet* reopened = newHandle();
        ASSERT_EQ(ss_load_csv(reopened, path.c_str()), 0) << ss_get_last_error(reopened);
        whileRemoving = storeEntries();
        EXPECT_EQ(whileRemoving.size(), 2u);
        EXPECT_EQ(whileRemoving.count(place), 1u);
    }
    spreadsheet::c_api::waitForBackgroundReleases();
    spreadsheet::storage::paged::waitForStoreRemovals();
    EXPECT_EQ(storeEntries(), std::set<std::string>{place});
    SS_Spreadsheet* reopened = handles_.back();
    for (int row : {1, 9999, 10000, 20001, 25000}) {
        EXPECT_EQ(cell(reopened, row, 0), std::to_string(row)) << row;
        EXPECT_EQ(cell(reopened, row, 1), "old") << row;
    }

    destroy(reopened);
    spreadsheet::c_api::waitForBackgroundReleases();
    spreadsheet::storage::paged::waitForStoreRemovals();
    EXPECT_TRUE(storeEntries().empty());
}

// Exact searches of a paged table, whose cells come from the page files'
// row directories or from pages in memory, find what the table holds: a rare
// code, its near misses and a common code, through Search
// (ss_find_in_column, at most 3 and 500 results) and Search All
// (ss_find_all_async, every hit), as loaded, after edits of hit rows and
// after a save, while the index cache refresh the save starts runs.
TEST_F(PagedStores, ExactSearchesFindWhatTheTableHolds) {
    constexpr int kRows = 25000;
    const char* nearMisses[] = {"qzj", "QZA", "QZJJ", "Qzj"};
    // codes[row]: the code column's text by physical row, row 0 the header's.
    std::vector<std::string> codes = {"code"};
    std::string text = "id,code\n";
    for (int row = 1; row <= kRows; ++row) {
        codes.push_back(row % 997 == 5    ? "QZJ"
                        : row % 1009 == 6 ? nearMisses[row % 4]
                                          : "C" + std::to_string(row % 7));
        text += std::to_string(row) + "," + codes.back() + "\n";
    }
    const std::string path = writeFile("codes.csv", text);
    fs::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
    SS_Spreadsheet* h = newHandle();
    ASSERT_EQ(ss_load_csv(h, path.c_str()), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_get_storage_mode(h), 1);
    ASSERT_EQ(ss_build_basic_index_column(h, 1), 0) << ss_get_last_error(h);
    // Pages leave memory (written first when changed): their cells are then
    // read from the files.
    auto pagesToFiles = [&] {
        auto* w = c_api_test::wrapperOf(h);
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
        spreadsheet::storage::paged::PageCache* cache = w->activeSheet->getPagedStorage()->getPageCache();
        while (cache->getLoadedPageCount() > 0) cache->evictOldest();
    };

    auto expected = [&](const std::string& query) {
        const std::string wanted = spreadsheet::services::indexing::lowerText(query);
        std::vector<std::pair<int, int>> cells;
        for (size_t row = 0; row < codes.size(); ++row)
            if (spreadsheet::services::indexing::lowerText(codes[row]) == wanted)
                cells.emplace_back(static_cast<int>(row), 1);
        return cells;
    };
    SS_SearchOptions opts{};
    opts.match_entire_cell = true;
    opts.search_values = true;
    opts.search_range = SS_Range{0, 1, -1, 1};
    std::vector<SS_SearchResult> out(kRows + 2);
    auto check = [&](const char* setting) {
        for (const char* query : {"QZJ", "qzj", "QZJJ", "C3"}) {
            const auto all = expected(query);
            const std::string label = std::string(setting) + ": " + query;
            for (int max : {3, 500}) {
                int count = -1;
                ASSERT_EQ(ss_find_in_column(h, query, 1, &opts, out.data(), max, &count), 0) << label;
                const std::vector<std::pair<int, int>> first(
                    all.begin(), all.begin() + std::min<std::ptrdiff_t>(max, static_cast<std::ptrdiff_t>(all.size())));
                EXPECT_EQ(c_api_test::cellsOf(out.data(), count), first) << label << ", max " << max;
                for (int i = 0; i < count; ++i)
                    EXPECT_EQ(out[static_cast<size_t>(i)].matched_text, codes[static_cast<size_t>(out[i].row)]) << label;
            }
            AsyncOperation* op = nullptr;
            ASSERT_EQ(ss_find_all_async(h, query, &opts, &op), 0);
            ASSERT_EQ(c_api_test::waitFor(op), 0) << label;
            int count = -1;
            ASSERT_EQ(ss_async_get_search_results(op, out.data(), static_cast<int>(out.size()), &count), 0);
            ss_async_destroy(op);
            EXPECT_EQ(c_api_test::cellsOf(out.data(), count), all) << label << " (Search All)";
        }
    };
    pagesToFiles();
    check("as loaded");
    // Hit rows changed to other codes, other rows to the rare code; a near
    // miss turned into a hit. The pages edited are in memory, the last one is
    // still read from its file.
    const auto rare = expected("QZJ");
    ASSERT_GT(rare.size(), 20u);
    for (size_t i : {size_t{0}, size_t{1}, size_t{12}}) {
        const int row = rare[i].first;
        ASSERT_EQ(ss_set_cell_text(h, row, 1, "C1"), 0);
        codes[static_cast<size_t>(row)] = "C1";
    }
    for (int row : {2, 12001, 13000, 6 + 1009 * 3}) {
        ASSERT_EQ(ss_set_cell_text(h, row, 1, "QZJ"), 0);
        codes[static_cast<size_t>(row)] = "QZJ";
    }
    check("edited");
    ASSERT_EQ(ss_save_csv(h, (dir_ / "saved.csv").string().c_str()), 0) << ss_get_last_error(h);
    check("saved");
    pagesToFiles();
    check("saved, the pages in their files");
    // The table holds what the model says.
    for (int row : {0, 1, 2, 1009 * 3 + 6, 13000, kRows}) EXPECT_EQ(cell(h, row, 1), codes[static_cast<size_t>(row)]) << row;
}

// A page file removed while its table is open (a cleaner of temporary files,
// another program) loses the rows it held: they do not read as empty. A cell
// of that page fails to read, naming the file; every save (CSV, visible rows,
// on a worker, workbook) fails the same way and leaves the file it would have
// replaced as it was, and nothing beside it; the other page's cells still read.
TEST_F(PagedStores, APageFileGoneWhileTheTableIsOpenFailsItsReadsAndSaves) {
    const std::string path = writePagedFile("big.csv", "kept");
    SS_Spreadsheet* h = newHandle();
    ASSERT_EQ(ss_load_csv(h, path.c_str()), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_get_storage_mode(h), 1);
    ASSERT_EQ(storeEntries().size(), 1u);
    const fs::path page = storesFolder() / *storeEntries().begin() / "page_00001.bin";
    ASSERT_TRUE(fs::remove(page));
    const std::string missing = "Page file " + page.string() + " is missing";

    for (int row : {10000, 12000}) {
        SCOPED_TRACE(row);
        SS_CellValue value{};
        EXPECT_EQ(ss_get_cell(h, row, 1, &value), SS_ERROR_OPERATION_FAILED);
        EXPECT_NE(std::string(ss_get_last_error(h)).find(missing), std::string::npos) << ss_get_last_error(h);
    }
    EXPECT_EQ(cell(h, 9999, 1), "kept");

    struct Save {
        const char* name;
        std::function<int32_t(const char* to)> save;
    };
    const Save saves[] = {
        {"saved.csv", [&](const char* to) { return ss_save_csv(h, to); }},
        {"visible.csv", [&](const char* to) { return ss_save_csv_visible(h, to); }},
        {"on a worker.csv",
         [&](const char* to) -> int32_t {
             AsyncOperation* op = nullptr;
             if (ss_save_csv_async(h, to, 0, &op) != SS_OK) return SS_OK;
             const int32_t result = c_api_test::waitFor(op);
             ss_async_destroy(op);
             return result;
         }},
        {"book.tbx", [&](const char* to) { return ss_save_file(h, to); }},
    };
    fs::create_directories(dir_ / "saves");
    for (const Save& s : saves) {
        SCOPED_TRACE(s.name);
        const fs::path target = dir_ / "saves" / s.name;
        std::ofstream(target, std::ios::binary) << "as it was\n";
        EXPECT_EQ(s.save(target.c_str()), SS_ERROR_IO);
        EXPECT_NE(std::string(ss_get_last_error(h)).find(missing), std::string::npos) << ss_get_last_error(h);
        std::ifstream saved(target, std::ios::binary);
        const std::string held(std::istreambuf_iterator<char>(saved), {});
        EXPECT_TRUE(held == "as it was\n") << held.size() << " bytes: " << held.substr(0, 40);
    }
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_ / "saves")) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"book.tbx", "on a worker.csv", "saved.csv", "visible.csv"}));
    EXPECT_EQ(cell(h, 1, 0), "1");
}
