// Entry point of the launcher. The desktop shell is not part of this build yet:
// for now the program reports the data directory it would use and exits.
#include <cstdio>

#include "core/paths.hpp"

int main() {
    auto paths = vexlo::Paths::from_env();
    if (!paths) {
        std::fprintf(stderr, "%s\n", paths.error().c_str());
        return 1;
    }
    std::printf("Vexlo Launcher: pasta de dados %s\n", paths->root.c_str());
    return 0;
}
