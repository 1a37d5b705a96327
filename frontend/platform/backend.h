#pragma once
// Choosing the backend: TAMBORIX_PLATFORM=gtk|headless, else gtk when a
// display is available, else an error naming the variable.

#include <string>

// Starts the backend once per process. False with a message on failure. The
// other calls of the layer start it on first use and exit with that message
// when it cannot start.
bool Platform_Initialize(std::string* error);
const char* Platform_BackendName();  // "gtk" or "headless" (starts the backend)
