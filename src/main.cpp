#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/launcher.hpp"
#include "cli/cli.hpp"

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
    // Every other name ("zorv", "plinvar") is the command line.
    const int rc = plinvar::cli::main(argc, argv);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // A `ui` server's threads never keep the process alive either.
    ::_exit(rc);
}
