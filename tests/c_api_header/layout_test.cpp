// The C header as C++ sees it, compared with the C compiler's view, and
// records handed across the two through the callbacks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records.h"

namespace {

#define NAME_OF(type) #type,
#define SIZE_OF(type) sizeof(type),
#define ALIGN_OF(type) alignof(type),

TEST(CHeader, CAndCxxLayOutEveryRecordAlike) {
    const std::vector<const char*> names = {TAMBORIX_RECORDS(NAME_OF)};
    const std::vector<size_t> sizes = {TAMBORIX_RECORDS(SIZE_OF)};
    const std::vector<size_t> alignments = {TAMBORIX_RECORDS(ALIGN_OF)};
    // The C arrays are declared without a bound, so the loop takes its count from the names; this
    // holds because both languages expand the same list.
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(sizes[i], tamborix_c_record_sizes[i]) << names[i];
        EXPECT_EQ(alignments[i], tamborix_c_record_alignments[i]) << names[i];
    }
}

TEST(CHeader, RecordsFilledInCReadBackThroughCallbacks) {
    struct Seen {
        SS_CSVLoadStatus load{};
        SS_IndexingStatus indexing{};
        int oldPhase = -1;
        int newPhase = -1;
    } seen;
    SS_CSVLoadParams params{};
    params.file_path = "/data/table.csv";
    params.flags = 1;
    params.user_data = &seen;
    // A lambda without captures converts to the plain function pointer that C expects, so the
    // test's state has to travel through user_data. The whole record is copied because the C
    // side's status ends with its call.
    params.callback = [](const SS_CSVLoadStatus* status, void* user) {
        static_cast<Seen*>(user)->load = *status;
    };
    tamborix_c_report_load(&params);
    unsigned char bytes[sizeof(SS_CSVLoadStatus)];
    std::memcpy(bytes, &seen.load, sizeof bytes);
    int64_t start = 0;
    // Reading at fixed offsets checks the layout itself: a field moved alike in both languages
    // would still pass the checks by name, but not this one. The start time is expected at byte 16
    // and the path at byte 160.
    std::memcpy(&start, bytes + 16, sizeof start);
    EXPECT_EQ(start, 1234567890123LL);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 160)), "/data/table.csv");
    EXPECT_EQ(seen.load.rows_processed, 250);
    EXPECT_TRUE(seen.load.is_loading);
    EXPECT_FLOAT_EQ(seen.load.indexing_progress, 0.5f);
    EXPECT_EQ(seen.load.total_columns, 7);
    EXPECT_STREQ(seen.load.indexing_kind, "range");

    // The operation is only a token to pass through: it is compared by address and never
    // dereferenced as an AsyncOperation.
    auto* operation = reinterpret_cast<AsyncOperation*>(&seen);
    tamborix_c_report_indexing(
        [](AsyncOperation*, int32_t, int32_t oldPhase, int32_t newPhase, const SS_IndexingStatus* status, void* user) {
            auto* s = static_cast<Seen*>(user);
            s->indexing = *status;
            s->oldPhase = oldPhase;
            s->newPhase = newPhase;
        },
        operation, &seen);
    EXPECT_EQ(seen.oldPhase, SS_INDEXING_PHASE_STARTED);
    EXPECT_EQ(seen.newPhase, SS_INDEXING_PHASE_BUILDING);
    EXPECT_EQ(seen.indexing.operation, operation);
    // The C side stores the named constant, so the literal pins its number to 3.
    EXPECT_EQ(seen.indexing.kind, 3);
    EXPECT_EQ(seen.indexing.current_column, 3);
    EXPECT_EQ(seen.indexing.block_counter2, 0x0102030405060708ULL);
    EXPECT_EQ(seen.indexing.eta_ms, 42);
}

}  // namespace
