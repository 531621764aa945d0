// Entry point of the launcher: the desktop shell does everything. "--version"
// alone is answered at once, without a window: the launcher's own update asks
// a freshly unpacked program which build it is before putting it in place.
#include <cstdio>
#include <string_view>

#include "core/app_identity.hpp"
#include "shell/startup.hpp"
#include "updater/launcher_updater.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::puts(vexlo::updater::version_answer(vexlo::core::kAppVersion).c_str());
        return 0;
    }
    vexlo::shell::run();
}
