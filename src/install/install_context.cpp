/*
 * Writes the outcome of a step as one indented launcher log line, and names the version an install
 * starts from.
 */
#include "install/install_context.hpp"

#include <fmt/format.h>

#include "core/launcher_log.hpp"

namespace vexlo::install {

std::string from_label(const InstallPlan& plan) { return plan.fromVersion.value_or("desconhecida"); }

void log_step_line(const core::Paths& paths, std::string_view label, const core::Error* error) {
    // A null error means the step passed.
    const std::string line =
        error ? fmt::format("  {} FALHOU: {}", label, error->text()) : fmt::format("  {} ok", label);
    (void)core::launcher_log(paths, line);
}

}  // namespace vexlo::install
