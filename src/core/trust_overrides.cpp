/*
 * Reads an environment variable only when VEXLO_TEST_OVERRIDES was defined at compile time;
 * otherwise answers none without looking at the environment.
 */
#include "core/trust_overrides.hpp"

#include "platform/env.hpp"

namespace vexlo::core {

bool test_overrides_honoured() {
#ifdef VEXLO_TEST_OVERRIDES
    return true;
#else
    return false;
#endif
}

std::optional<std::string> test_override(const char* name) {
    if (!test_overrides_honoured()) return std::nullopt;
    auto value = platform::get_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace vexlo::core
