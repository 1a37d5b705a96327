#pragma once
// The application's start-up, message loop and shut-down, kept as separate
// steps so that the whole program can be started, driven and shut down inside
// one process. WinMain runs them in order. UI thread only.
#include <string>

#include "platform/windows.h"

// The executable's arguments turned into WinMain's command line: the first
// argument, taken whole, made absolute against startFolder (the folder the
// program was started in, before anything changes the working folder) and put
// in double quotes. Empty when there is no usable first argument (none, empty,
// not valid UTF-8, or holding a double quote, which could not be quoted).
std::string App_CommandLineFromArguments(int argc, const char* const* argv, const std::string& startFolder);

struct AppStartOptions {
    // Reopen standard output and standard error onto the null device.
    bool silenceStandardStreams;
};

// Start-up up to the message loop. 0 on success, otherwise the process's exit
// code (1), with everything already undone.
int App_Start(HINSTANCE instance, const char* commandLine, int showCommand, const AppStartOptions& options);
// Runs the message loop until the quit message; returns its wParam.
int App_RunMessageLoop();
// Shut-down after the loop; returns exitCode.
int App_Shutdown(int exitCode);

// The path the command line named (empty when none or when it was dropped).
const WCHAR* App_CommandLinePath();
// Whether step 9 accepts a path: ".csv" or ".tbx" (any case) after the last
// '.', existing, not a folder.
bool App_IsLoadablePath(const WCHAR* path);
// The keyboard hook's handle (null outside start-up .. shut-down).
HHOOK App_KeyboardHook();

LRESULT KeyboardHookProc(int code, WPARAM wParam, LPARAM lParam);

int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);
