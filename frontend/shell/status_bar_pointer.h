#pragma once
// The process's status bar: set by the main window when it creates the bar,
// read by the tab container and the operation slots to repaint it.
// UI thread only.

struct StatusBar;

extern StatusBar* g_statusBar;
