// Runs the install plan of one release for one app: the steps in order, one
// log line per step, a note of what each step did for the rollback, and the
// rollback at the first failure or at a cancel request that comes before the
// swap. From the swap on the old release is gone from its place, so the plan
// runs to its end (or to its rollback) whatever the user asks.
//
// When the plan stops the app before its first extract step and nothing in
// between reads what the extract makes, that step's work (download, proof,
// unpacking into staging) is done before the first step, while the running
// release still serves; the extract step then reports what that work found,
// with its usual line, so the outcome and the log read as if it had run there.
//
// Likewise, when the plan stops the app before its archive step, the app
// folder is packed while the app still runs, beside that early work; the
// archive step then looks at the stopped folder again and packs only what
// changed since, so the app is not down while the whole folder is compressed.
#pragma once

#include "core/error.hpp"
#include "install/archive.hpp"
#include "install/install_context.hpp"
#include "install/plan.hpp"

namespace vexlo::install {

// Never fails: an invalid app name, a failed step and a cancel are all outcomes.
InstallOutcome run_install_steps(const InstallPlan& plan, InstallContext& ctx);

}  // namespace vexlo::install
