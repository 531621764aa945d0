#include "install/swap.hpp"

#include <fmt/format.h>

namespace vexlo {

fs::path swap_aside_dir(const Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}.swap-old", app);
}
fs::path swap_fresh_dir(const Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}.swap-new", app);
}
fs::path preserved_env_file(const Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}.env-preservado", app);
}

Status effect_swap(InstallContext& ctx, std::string_view app, std::string_view to_version) {
    (void)ctx;
    (void)app;
    (void)to_version;
    return fail(InstallError::step_failed("swap", "ainda não implementado"));
}

Status recover_interrupted_swap(const Paths&, std::string_view) { return {}; }
Status recover_interrupted_swaps(const Paths&) { return {}; }

}  // namespace vexlo
