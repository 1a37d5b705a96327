// The tamborix executable under Xvfb: started from the repository root with a
// relative CSV path, its window is checked on screenshots, driven with
// xdotool, and closed with its close button.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "screen_capture.h"

namespace {

using screen_capture::Screenshot;

std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    return out;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The geometry of the window whose name holds the text; false while there is none.
bool findWindow(const std::string& name, Geometry& g) {
    const std::string text = output("xdotool search --onlyvisible --name '" + name + "' getwindowgeometry --shell 2>/dev/null");
    std::map<std::string, int> values;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        at = end + 1;
    }
    if (!values.count("WIDTH") || values["WIDTH"] < 100) return false;
    g = Geometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
    return true;
}

bool waitFor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tamborix::test::scaledWaitMs(ms));
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

void xdotool(const std::string& args) { std::system(("xdotool " + args).c_str()); }

int brightness(const Screenshot& s, int x, int y) {
    auto c = s.rgb(x, y);
    return (c[0] + c[1] + c[2]) / 3;
}

// Pixels in the rectangle whose brightness passes the test.
int count(const Screenshot& s, int left, int top, int right, int bottom, const std::function<bool(int)>& test) {
    int n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (test(brightness(s, x, y))) ++n;
    return n;
}

// Dark text on a light ground in the rectangle: a window mapped but not yet
// painted shows the screen's black there, which is dark too.
bool textOnLightGround(const Screenshot& s, int left, int top, int right, int bottom, int minimumDark) {
    const int area = (right - left) * (bottom - top);
    return count(s, left, top, right, bottom, [](int b) { return b > 200; }) > area / 2 &&
           count(s, left, top, right, bottom, [](int b) { return b < 110; }) > minimumDark;
}

bool colourful(const Screenshot& s, int x, int y) {
    auto c = s.rgb(x, y);
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 60;
}

// The application started from the repository root with a relative path to
// the small fixture, as ./scripts/run.sh starts it; killed if still running.
struct AppProcess {
    pid_t pid = 0;
    bool start() {
        std::vector<std::string> args = {TAMBORIX_APP_PATH, "tests/data/csv/grid_screen.csv"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, TAMBORIX_SOURCE_DIR);
        const bool ok = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        return ok;
    }
    // The exit code once the process ended within the time, else -1.
    int exitCode(int ms) {
        int status = -1;
        if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms)) return -1;
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~AppProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(MainWindowScreen, StartsWithTheFileDrawsItsPartsAndClosesWithExitCodeZero) {
    AppProcess app;
    ASSERT_TRUE(app.start());
    const pid_t pid = app.pid;

    Geometry g;
    ASSERT_TRUE(waitFor([&] { return findWindow("grid_screen.csv - Tamborix", g); }, 120000))
        << "no window titled with the file";
    // Let the load reach the grid and the paints settle.
    Screenshot shot;
    const int band = 28;
    ASSERT_TRUE(waitFor(
        [&] {
            return screen_capture::takeScreenshot(shot) &&
                   textOnLightGround(shot, g.x + 60, g.y + 150, g.x + 500, g.y + 300, 50);
        },
        10000))
        << "no cell text in the grid";

    // The band: dark, with light text centred on the window (the title at the left ends well before).
    EXPECT_LT(brightness(shot, g.x + g.width / 2, g.y + 2), 110);
    int left = -1, right = -1;
    for (int x = g.x + g.width / 2 - 300; x < g.x + g.width / 2 + 300; ++x)
        if (count(shot, x, g.y + 6, x + 1, g.y + band - 6, [](int b) { return b > 200; }) > 0) {
            if (left < 0 || x < left) left = x;
            right = x;
        }
    ASSERT_GT(left, 0) << "no file name in the band";
    EXPECT_GT(left, g.x + g.width / 3);
    EXPECT_LT(right, g.x + 2 * g.width / 3);
    // The menu bar: light with dark item text at the left.
    EXPECT_GT(brightness(shot, g.x + g.width / 2, g.y + band + 10), 200);
    EXPECT_GT(count(shot, g.x + 5, g.y + band, g.x + 200, g.y + band + 28, [](int b) { return b < 100; }), 20);
    // The toolbar's icons are coloured.
    int coloured = 0;
    for (int y = g.y + 60; y < g.y + 140; ++y)
        for (int x = g.x + 10; x < g.x + 400; ++x) coloured += colourful(shot, x, y);
    EXPECT_GT(coloured, 100);
    // The grid: text in the fixture's rows, none far below them.
    EXPECT_EQ(count(shot, g.x + 200, g.y + 500, g.x + 900, g.y + 700, [](int b) { return b < 110; }), 0);
    // The status bar along the bottom: not the screen's black.
    EXPECT_GT(count(shot, g.x, g.y + g.height - 20, g.x + g.width, g.y + g.height - 19, [](int b) { return b > 0; }),
              g.width / 2);

    // A click on "File" opens its dropdown under it.
    Screenshot before = shot;
    xdotool("mousemove " + std::to_string(g.x + 20) + " " + std::to_string(g.y + band + 14) + " sleep 0.3 click 1");
    ASSERT_TRUE(waitFor(
        [&] {
            if (!screen_capture::takeScreenshot(shot)) return false;
            int changed = 0;
            for (int y = g.y + 110; y < g.y + 200; y += 2)
                for (int x = g.x + 5; x < g.x + 150; x += 2) changed += shot.pixel(x, y) != before.pixel(x, y);
            return changed > 200;
        },
        5000))
        << "no dropdown under File";
    // A click on the open item closes the dropdown again.
    xdotool("mousemove " + std::to_string(g.x + 20) + " " + std::to_string(g.y + band + 14) + " sleep 0.3 click 1 sleep 0.5");

    // A double-click on the band maximises the window.
    xdotool("mousemove " + std::to_string(g.x + g.width / 3) + " " + std::to_string(g.y + 10) +
            " sleep 0.3 click --repeat 2 --delay 120 1");
    Geometry max;
    EXPECT_TRUE(waitFor([&] { return findWindow("grid_screen.csv - Tamborix", max) && max.width >= 1900; }, 60000))
        << "width after the double-click " << max.width;

    // The close button ends the process with exit code 0.
    findWindow("grid_screen.csv - Tamborix", g);
    xdotool("mousemove " + std::to_string(g.x + g.width - 10) + " " + std::to_string(g.y + 10) + " sleep 0.3 click 1");
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000)) << "still running";
    app.pid = 0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Pixels that differ between two screenshots in the rectangle.
int changed(const Screenshot& a, const Screenshot& b, int left, int top, int right, int bottom) {
    int n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

TEST(MainWindowScreen, CellClickFiltersFindAndExitThroughTheMenus) {
    AppProcess app;
    ASSERT_TRUE(app.start());
    Geometry g;
    ASSERT_TRUE(waitFor([&] { return findWindow("grid_screen.csv - Tamborix", g); }, 120000));
    // Window-relative places at 96 DPI: the menu bar's titles, a dropdown's
    // first and fifth items, cell A2, the strip of the first row under the
    // headers, and the strip above the status bar where the search box docks.
    const int menuY = 42;
    const int fileX = 20, editX = 75, toolsX = 134;
    const int firstItemY = 75, fifthItemY = 238;
    const int cellLeft = 62, cellTop = 167, cellRight = 141, cellBottom = 196;
    auto at = [&](int x, int y) { return std::to_string(g.x + x) + " " + std::to_string(g.y + y); };
    auto click = [&](int x, int y) { xdotool("mousemove " + at(x, y) + " sleep 0.3 click 1 sleep 0.6"); };
    auto dark = [&](const Screenshot& s, int left, int top, int right, int bottom) {
        return count(s, g.x + left, g.y + top, g.x + right, g.y + bottom, [](int b) { return b < 110; });
    };
    // Opens the menu under its title and, once its dropdown shows, clicks the item.
    auto choose = [&](int titleX, int itemX, int itemY) {
        Screenshot closed, open;
        if (!screen_capture::takeScreenshot(closed)) return false;
        click(titleX, menuY);
        const bool shown = waitFor(
            [&] {
                return screen_capture::takeScreenshot(open) &&
                       changed(closed, open, g.x + titleX - 15, g.y + 110, g.x + titleX + 130, g.y + 200) > 200;
            },
            5000);
        if (shown) click(itemX, itemY);
        return shown;
    };
    Screenshot before;
    ASSERT_TRUE(waitFor(
        [&] {
            return screen_capture::takeScreenshot(before) &&
                   textOnLightGround(before, g.x + 62, g.y + 145, g.x + 330, g.y + 160, 20);
        },
        10000))
        << "the first row's text under the headers";

    // A click on a cell paints its selection.
    click((cellLeft + cellRight) / 2, (cellTop + cellBottom) / 2);
    Screenshot shot;
    EXPECT_TRUE(waitFor(
        [&] {
            return screen_capture::takeScreenshot(shot) &&
                   changed(before, shot, g.x + cellLeft, g.y + cellTop, g.x + cellRight, g.y + cellBottom) > 500;
        },
        5000))
        << "no selection on the clicked cell";

    // Tools > Filters: the empty filter row takes the strip under the headers.
    ASSERT_TRUE(choose(toolsX, toolsX + 6, firstItemY)) << "no Tools dropdown";
    EXPECT_TRUE(waitFor([&] { return screen_capture::takeScreenshot(shot) && dark(shot, 62, 145, 330, 160) == 0; },
                        5000))
        << "no filter row under the headers";

    // Edit > Find: the search box docks at the bottom, over the grid.
    const int searchTop = g.height - 65, searchBottom = g.height - 35;
    const int bottomBefore = dark(shot, 60, searchTop, 900, searchBottom);
    ASSERT_TRUE(choose(editX, editX + 5, fifthItemY)) << "no Edit dropdown";
    EXPECT_TRUE(waitFor(
        [&] {
            return screen_capture::takeScreenshot(shot) && dark(shot, 60, searchTop, 900, searchBottom) > bottomBefore + 200;
        },
        5000))
        << "no search box at the bottom";

    // File > Exit with nothing modified ends the process with exit code 0.
    ASSERT_TRUE(choose(fileX, fileX + 20, fifthItemY)) << "no File dropdown";
    EXPECT_EQ(app.exitCode(10000), 0);
}

}  // namespace
