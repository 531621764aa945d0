#include "core/runtime_table.hpp"

#include <fmt/format.h>

#include "platform/env.hpp"

namespace vexlo::core {

namespace {

constexpr std::array<std::string_view, 4> kPostgresBinaries = {"initdb", "pg_ctl", "psql", "postgres"};
constexpr std::array<std::string_view, 1> kNodeBinaries = {"node"};

const std::array<RuntimeSpec, 2> kTable = {
    RuntimeSpec{kPostgresRuntimeId, "postgres", kPostgresBinaries, RuntimeStopHook::StopLocalDatabase},
    RuntimeSpec{kNodeRuntimeId, "node", kNodeBinaries, RuntimeStopHook::None},
};

}  // namespace

const RuntimeSpec& postgres_runtime() { return kTable[0]; }
const RuntimeSpec& node_runtime() { return kTable[1]; }
std::span<const RuntimeSpec> runtime_table() { return kTable; }

const RuntimeSpec* find_runtime(std::string_view platform) {
    for (const auto& runtime : kTable)
        if (runtime.platform == platform) return &runtime;
    return nullptr;
}

bool is_runtime(std::string_view platform) { return find_runtime(platform) != nullptr; }

std::filesystem::path runtime_dir(const Paths& paths, const RuntimeSpec& runtime) {
    return paths.root / "runtime" / runtime.dir;
}

Status run_stop_hook(const RuntimeSpec& runtime, const Paths& paths, const StopLocalDatabase& stop_local_database) {
    switch (runtime.stop_hook) {
        case RuntimeStopHook::None: return {};
        case RuntimeStopHook::StopLocalDatabase:
            if (!stop_local_database) return {};
            return stop_local_database(paths);
    }
    return {};
}

std::string program_file_name(std::string_view name) { return fmt::format("{}{}", name, platform::exe_suffix); }

Status check_runtime_binaries(const std::filesystem::path& dir, std::span<const std::string_view> binaries) {
    for (auto name : binaries) {
        std::string file = program_file_name(name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(dir / "bin" / file, ec))
            return fail(Error::step_failed("install_runtime", fmt::format("o pacote não traz bin/{}", file)));
    }
    return {};
}

bool runtime_installed(const Paths& paths, const RuntimeSpec& runtime) {
    return check_runtime_binaries(runtime_dir(paths, runtime), runtime.binaries).has_value();
}

}  // namespace vexlo::core
