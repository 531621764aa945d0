// Some behaviour can only be seen by a user without root's rights: a file that
// cannot be read or written, and the database tools, which refuse to run as
// root. CI runs the suite as root, so such tests run themselves again as
// "nobody" instead of skipping, and the launcher's code runs unchanged, as the
// unprivileged shop user it serves.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vexlo::test {

bool running_as_root();

// Runs this test program again as nobody with the given arguments, from a copy
// in a world-readable temporary folder (the checkout may sit where nobody cannot
// enter) with TMPDIR and HOME in a sticky world-writable one. Its output goes to
// this program's; returns its exit code (1 when it could not be started).
int run_self_unprivileged(const std::vector<std::string>& args);

// Call first in main. As root: runs this program again as nobody with the same
// arguments and returns its exit code. Otherwise: nothing (carry on in place).
std::optional<int> rerun_unprivileged_if_root(int argc, char** argv);

// For one test that needs an unprivileged user. As root: runs only the current
// test again as nobody, reports a failure when that run fails, and returns true
// (the caller then returns). Otherwise returns false and the test carries on.
[[nodiscard]] bool ran_current_test_unprivileged();

}  // namespace vexlo::test
