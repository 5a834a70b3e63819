// The executable: the command line, as UTF-8 on every system, handed to the driver.
#include <string>
#include <vector>

#include "sanitize_databases.hpp"
#include "support/platform.hpp"

int main(int argc, char** argv) {
    // main_entry reports every error itself; what could still escape is writing that report.
    try {
        std::vector<std::string> arguments = sanitize::platform::utf8_arguments(argc, argv);
        std::vector<char*> pointers;
        pointers.reserve(arguments.size() + 1);
        for (std::string& argument : arguments) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        const int status = sanitize::main_entry(static_cast<int>(arguments.size()), pointers.data());
        // Started by a double-click, the window would close before its lines were read.
        sanitize::platform::hold_own_console();
        return status;
    } catch (...) {
        return 1;
    }
}
