// The executable's entry: hands the command line over to WinMain.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/system.h"
#include "platform/window_api.h"
#include "shell/app_entry.h"

int main(int argc, char** argv) {
    // A relative path names a file of the folder the program was started in;
    // start-up changes the working folder, so it is made absolute first.
    std::error_code ec;
    const std::string startFolder = std::filesystem::current_path(ec).string();
    std::string commandLine = App_CommandLineFromArguments(argc, argv, ec ? std::string() : startFolder);
    return WinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOWDEFAULT);
}
