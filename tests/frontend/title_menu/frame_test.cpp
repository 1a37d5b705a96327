// The drawn frame: hit codes of the band and the edges, the panels' border
// hit test, caption-button presses, double clicks, the size limits.

#include "host_window.h"

namespace {

struct HitCase {
    int x, y;  // relative to the window; negative x counts from the right, negative y from the bottom
    LRESULT code;
};

class FrameTest : public HostTest {
protected:
    void ExpectHits(const std::vector<HitCase>& cases) {
        for (const HitCase& c : cases) {
            int x = c.x < 0 ? Width() + c.x : c.x;
            int y = c.y < 0 ? Height() + c.y : c.y;
            EXPECT_EQ(HitAt(x, y), c.code) << "at " << x << "," << y;
        }
    }
};

}  // namespace

TEST_F(FrameTest, HitCodesAtFullScale) {
    Open(u"Tamborix 0.94 | example.org");
    ExpectHits({
        // Caption buttons: close from W − 31.6, maximise from W − 63.2, minimise from W − 94.8, each 30.6 wide.
        {-31, 14, HTCLOSE},
        {-9, 14, HTCLOSE},
        {-32, 14, HTCAPTION},  // the 1-pixel gap between maximise and close
        {-33, 14, HTMAXBUTTON},
        {-63, 14, HTMAXBUTTON},
        {-64, 14, HTCAPTION},
        {-65, 14, HTMINBUTTON},
        {-94, 14, HTMINBUTTON},
        {-95, 14, HTCAPTION},
        {300, 27, HTCAPTION},
        {300, 28, HTCLIENT},
        // The sizing border (8 pixels) and the bottom-right corner (32 × 32).
        {3, 3, HTTOPLEFT},
        {-3, 3, HTTOPRIGHT},
        {-3, 14, HTRIGHT},
        {3, 200, HTLEFT},
        {3, -3, HTBOTTOMLEFT},
        {-3, 200, HTRIGHT},
        {300, 3, HTTOP},
        {300, -3, HTBOTTOM},
        {-32, -32, HTBOTTOMRIGHT},
        {-33, -20, HTCLIENT},
        {-33, -3, HTBOTTOM},
        {8, 200, HTCLIENT},
    });
}

TEST_F(FrameTest, HitCodesAtOneHundredFiftyPercent) {
    Open(u"Tamborix 0.94 | example.org");
    Headless_SetDpi(host.hwnd, 144);
    Headless_PumpMessages();
    ASSERT_EQ(TitleBar_HeightPixels(&host.title), 43);
    ExpectHits({
        // Buttons 45.9 pixels wide, 1.5 apart: close [W − 46.9, W − 1), maximise [W − 94.3, W − 48.4).
        {-46, 20, HTCLOSE},
        {-47, 20, HTCAPTION},
        {-49, 20, HTMAXBUTTON},
        {-94, 20, HTMAXBUTTON},
        {-95, 20, HTCAPTION},
        {-97, 20, HTMINBUTTON},
        {-141, 20, HTMINBUTTON},
        {-142, 20, HTCAPTION},
        {300, 42, HTCAPTION},
        {300, 43, HTCLIENT},
        // The borders stay 8 pixels and the corner 32.
        {7, 200, HTLEFT},
        {8, 200, HTCLIENT},
        {-32, -32, HTBOTTOMRIGHT},
    });
}

TEST_F(FrameTest, MaximisedWindowHasNoSizingBorderAndCoversTheWorkArea) {
    Open(u"Tamborix 0.94 | example.org");
    ShowWindow(host.hwnd, SW_MAXIMIZE);
    Headless_PumpMessages();
    ASSERT_TRUE(IsZoomed(host.hwnd));
    EXPECT_TRUE(host.title.maximized);
    RECT work{}, r{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(host.hwnd, &r);
    EXPECT_EQ(r.left, work.left);
    EXPECT_EQ(r.top, work.top);
    EXPECT_EQ(r.right, work.right);
    EXPECT_EQ(r.bottom, work.bottom);
    ExpectHits({{-2, 14, HTCLOSE}, {-3, 3, HTCLOSE}, {3, 3, HTCAPTION}, {3, 200, HTCLIENT}, {-3, -3, HTCLIENT}});

    MINMAXINFO info{};
    SendMessageW(host.hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, 400);
    EXPECT_EQ(info.ptMinTrackSize.y, 300);
    EXPECT_EQ(info.ptMaxSize.x, work.right - work.left);
    EXPECT_EQ(info.ptMaxSize.y, work.bottom - work.top);
}

TEST_F(FrameTest, PanelsAlongTheEdgesLetTheWindowSize) {
    Open(u"Tamborix 0.94 | example.org");
    auto panelHit = [&](int x, int y) {
        POINT p = At(x < 0 ? Width() + x : x, y < 0 ? Height() + y : y);
        return SendMessageW(host.bottomPanel, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y));
    };
    EXPECT_EQ(panelHit(-20, -20), HTTRANSPARENT);
    EXPECT_EQ(panelHit(3, -20), HTTRANSPARENT);
    EXPECT_EQ(panelHit(-3, -20), HTTRANSPARENT);
    EXPECT_EQ(panelHit(300, -3), HTTRANSPARENT);
    EXPECT_EQ(panelHit(300, -20), HTCLIENT);

    // A press in the corner over the panel starts a resize drag of the window.
    Headless_MouseDown(0, At(Width() - 10, Height() - 10));
    Headless_PumpMessages();
    ASSERT_FALSE(Headless_SizeMoveDrags().empty());
    EXPECT_EQ(Headless_SizeMoveDrags().back(), HTBOTTOMRIGHT);
    Headless_MouseUp(0, At(Width() - 10, Height() - 10));

    // A press on the band outside the buttons starts a move drag.
    Headless_MouseDown(0, At(300, 14));
    Headless_PumpMessages();
    EXPECT_EQ(Headless_SizeMoveDrags().back(), HTCAPTION);
    Headless_MouseUp(0, At(300, 14));
    Headless_PumpMessages();

    // Maximised, the panel answers normally.
    ShowWindow(host.hwnd, SW_MAXIMIZE);
    Headless_PumpMessages();
    EXPECT_EQ(panelHit(-20, -20), HTCLIENT);
}

TEST_F(FrameTest, SizingCursorsAtTheEdges) {
    Open(u"Tamborix 0.94 | example.org");
    struct CursorCase {
        int x, y;
        UINT_PTR cursor;
    } cases[] = {
        {-20, -20, 32642},  // bottom-right corner: NWSE
        {3, 3, 32642},      // top-left: NWSE
        {-3, 3, 32643},     // top-right: NESW
        {3, 200, 32644},    // left edge: WE
        {3, -3, 32643},     // bottom of the left edge: NESW
        {-3, 200, 32644},   // right edge: WE
        {300, -3, 32645},   // bottom edge: NS
    };
    for (const CursorCase& c : cases) {
        Headless_MouseMove(At(c.x < 0 ? Width() + c.x : c.x, c.y < 0 ? Height() + c.y : c.y));
        Headless_PumpMessages();
        EXPECT_EQ(Platform_CursorId(GetCursor()), c.cursor) << c.x << "," << c.y;
    }
}

TEST_F(FrameTest, CloseNeedsPressAndReleaseOnTheButton) {
    Open(u"Tamborix 0.94 | example.org");
    POINT close = At(Width() - 20, 14);
    Headless_MouseMove(close);
    Headless_MouseDown(0, close);
    Headless_PumpMessages();
    EXPECT_TRUE(host.title.closePressed);
    // Released over the caption: nothing closes, and the press stays set.
    Headless_MouseMove(At(300, 14));
    Headless_MouseUp(0, At(300, 14));
    Headless_PumpMessages();
    ASSERT_TRUE(IsWindow(host.hwnd));
    EXPECT_TRUE(host.title.closePressed);
    // Leaving the non-client area clears it.
    Headless_MouseLeaveAll();
    Headless_PumpMessages();
    EXPECT_FALSE(host.title.closePressed);

    // A full click closes (not taken as the second click of a double click).
    Headless_AdvanceClock(1000);
    Headless_MouseMove(close);
    Headless_Click(0, close);
    Headless_PumpMessages();
    EXPECT_FALSE(IsWindow(host.hwnd));
}

TEST_F(FrameTest, MaximiseAndMinimiseButtonsAndBandDoubleClick) {
    Open(u"Tamborix 0.94 | example.org");
    Headless_Click(0, At(Width() - 40, 14));
    Headless_PumpMessages();
    EXPECT_TRUE(IsZoomed(host.hwnd));
    Headless_Click(0, At(Width() - 40, 14));
    Headless_PumpMessages();
    EXPECT_FALSE(IsZoomed(host.hwnd));

    // Double click on the band toggles maximised and back.
    Headless_AdvanceClock(1000);
    Headless_Click(0, At(300, 14));
    Headless_Click(0, At(300, 14));
    Headless_PumpMessages();
    EXPECT_TRUE(IsZoomed(host.hwnd));
    Headless_AdvanceClock(1000);
    Headless_Click(0, At(300, 14));
    Headless_Click(0, At(300, 14));
    Headless_PumpMessages();
    EXPECT_FALSE(IsZoomed(host.hwnd));
    RECT r{};
    GetWindowRect(host.hwnd, &r);
    EXPECT_EQ(r.right - r.left, kW);

    Headless_Click(0, At(Width() - 70, 14));
    Headless_PumpMessages();
    EXPECT_TRUE(IsIconic(host.hwnd));
    EXPECT_TRUE(host.title.minimized);
}
