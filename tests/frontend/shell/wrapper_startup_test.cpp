// Start-up of the engine client: runs as its own ctest entry (a process of
// its own), since it needs an engine that nobody has started yet.

#include <gtest/gtest.h>

#include <string>

#include "platform/dialogs.h"
#include "platform/headless.h"
#include "shell/spreadsheet_wrapper.h"

namespace {

// Takes the engine from never started through running and stopped to started again, and watches
// what creating a client does in each state. The engine's state belongs to the whole process, so
// the first test must run before anything has started it. The second test starts the engine if
// needed, and leaves it stopped.
std::u16string LastError() { return SpreadsheetWrapper_GetLastError(); }

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(WrapperStartUp, CreateNeedsGlobalInitWhichStartsTheEngineOnce) {
    ASSERT_EQ(ss_is_initialized(), 0) << "this test needs a process of its own";
    EXPECT_EQ(SpreadsheetWrapper_Create(), nullptr);
    EXPECT_EQ(LastError(), u"Library not initialized. Call SpreadsheetWrapper_GlobalInit first.");
    EXPECT_EQ(SpreadsheetWrapper_IsInitialized(), 0);
    EXPECT_EQ(SpreadsheetWrapper_GetInstanceCount(), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(SpreadsheetWrapper_GlobalInit(), 1);
    // The second call also reports success, but the captured log must hold the start and version
    // lines just once.
    EXPECT_EQ(SpreadsheetWrapper_GlobalInit(), 1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(log, "[SpreadsheetWrapper] Engine started"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "[SpreadsheetWrapper] Engine version: "), 1u) << log;
    EXPECT_EQ(ss_is_initialized() & 0xFF, 1);
    EXPECT_EQ(SpreadsheetWrapper_IsInitialized(), 1);

    SpreadsheetClient* client = SpreadsheetWrapper_Create();
    ASSERT_NE(client, nullptr);
    EXPECT_NE(client->handle, nullptr);
    EXPECT_EQ(client->valid, 1);
    EXPECT_EQ(client->hasData, 0);
    EXPECT_EQ(client->modified, 0);
    EXPECT_EQ(SpreadsheetWrapper_GetInstanceCount(), 1);
    SpreadsheetWrapper_Destroy(client);
    EXPECT_EQ(SpreadsheetWrapper_GetInstanceCount(), 0);
}

TEST(WrapperStartUp, CreateWhileTheEngineIsStoppedShowsTheCriticalBox) {
    ASSERT_EQ(SpreadsheetWrapper_GlobalInit(), 1);
    // Creating one client first shows that the engine works, so the failure below comes from the
    // shutdown alone.
    SpreadsheetClient* live = SpreadsheetWrapper_Create();
    ASSERT_NE(live, nullptr);
    SpreadsheetWrapper_Destroy(live);
    ss_shutdown();

    size_t boxesBefore = Headless_MessageBoxes().size();
    EXPECT_EQ(SpreadsheetWrapper_Create(), nullptr);
    // This is not the "Library not initialized" message of the first test: after an earlier
    // GlobalInit, Create gets as far as ss_create and fails there.
    EXPECT_EQ(LastError(), u"ss_create() returned NULL - critical library error");
    EXPECT_EQ(SpreadsheetWrapper_GetInstanceCount(), 0);
    EXPECT_EQ(SpreadsheetWrapper_IsInitialized(), 0);
    // Counted against the number from before the call, since the list of boxes may already hold
    // some.
    ASSERT_EQ(Headless_MessageBoxes().size(), boxesBefore + 1);
    const Headless_MessageBoxRecord& box = Headless_MessageBoxes().back();
    EXPECT_EQ(box.caption, u"Critical Library Error");
    EXPECT_EQ(box.owner, nullptr);
    // The type also carries button bits, so only the icon bits are compared.
    EXPECT_EQ(box.type & MB_ICONERROR, MB_ICONERROR);
    EXPECT_FALSE(box.text.empty());

    // The engine started again serves new clients.
    ASSERT_EQ(ss_initialize(), 0);
    SpreadsheetClient* client = SpreadsheetWrapper_Create();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(SpreadsheetWrapper_GetInstanceCount(), 1);
    SpreadsheetWrapper_Destroy(client);
    ss_shutdown();
}
