// A program that updates itself the way the launcher does: it asks the update
// endpoint (VEXLO_CLOUD_BASE_URL), fetches and verifies the update
// (VEXLO_UPDATE_PUBLIC_KEY), renames the new program over its own file and
// starts that file again with its own arguments. A copy of it stands for the
// launcher, so the test sees the replaced program answer in its place.
//
// Prints "em dia" and exits 0 when there is no update; exits 2 with the error
// on stderr when a step fails, 3 when the new start fails. Like the launcher it
// answers "--version" alone with its version and nothing else.
#include <cstdio>
#include <string_view>

#include "core/app_identity.hpp"
#include "platform/self_exe.hpp"
#include "updater/launcher_updater.hpp"

int main(int argc, char** argv) {
    using namespace vexlo;
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::puts(updater::version_answer(core::kAppVersion).c_str());
        return 0;
    }
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return 2;
    };
    auto settings = updater::updater_settings();
    if (!settings) return fail(settings.error().text());
    auto found = updater::check_for_update(*settings);
    if (!found) return fail(found.error().text());
    if (!*found) {
        std::puts("em dia");
        return 0;
    }
    auto file = updater::download_update(*settings, **found);
    if (!file) return fail(file.error().text());
    auto installed = updater::install_update(*settings, **found, *file);
    updater::discard_update_file(*file);
    if (!installed) return fail(installed.error().text());
    std::printf("instalada a %s\n", (*found)->version.c_str());
    std::fflush(stdout);
    auto ec = platform::restart_self();
    std::fprintf(stderr, "reinício falhou: %s\n", ec.message().c_str());
    return 3;
}
