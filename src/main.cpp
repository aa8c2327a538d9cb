#include <cstdio>

#include "core/version.hpp"

int main() {
    std::printf("plinvar %s\n", plinvar::version());
    return 0;
}
