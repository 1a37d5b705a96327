/*
 * Defines the shared status bar pointer, null from program start.
 */
#include "shell/status_bar_pointer.h"

StatusBar* g_statusBar = nullptr;
