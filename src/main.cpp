#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/launcher.hpp"
#include "core/version.hpp"

int main(int argc, char** argv) {
    const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
    if (name == "zorv-app") {
        const int rc = plinvar::launcher::main();
        // Job, timer and watcher threads never keep the process alive.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(rc);
    }
    std::printf("plinvar %s\n", plinvar::version());
    return 0;
}
