#pragma once
// The process-wide status bar: set by the main window when it creates the bar,
// used by whoever re-points it at another grid (tab switches) and by the
// operation slots that repaint it. Null while there is no status bar.

struct StatusBar;

extern StatusBar* g_statusBar;
