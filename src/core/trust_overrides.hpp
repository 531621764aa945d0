// What the launcher trusts (the keys its releases, updates and crash reports
// are judged by, the cloud it asks, the program its update replaces) is built
// into it. Tests point it at a fake cloud and keys they make through the
// environment, but a shipped launcher must not: whoever shapes its environment
// would choose whom it trusts. So only a build configured with
// VEXLO_TEST_OVERRIDES (the tests, the browser and window tests, the fake-cloud
// try-out) reads these variables; this file alone is compiled differently.
#pragma once

#include <optional>
#include <string>

namespace vexlo::core {

// Whether this build takes the overrides.
bool test_overrides_honoured();

// The value of the environment variable name (VEXLO_UPDATE_PUBLIC_KEY,
// VEXLO_RELEASE_PUBLIC_KEY, VEXLO_CLOUD_BASE_URL, VEXLO_CRASH_PUBLIC_KEY,
// VEXLO_UPDATE_TARGET_EXE) when this build takes overrides and it is set and
// not empty; none otherwise.
std::optional<std::string> test_override(const char* name);

}  // namespace vexlo::core
