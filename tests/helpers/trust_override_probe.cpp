// The overrides switch as a shipped build has it: prints, for each variable
// named as an argument, its override or "-" when none is taken.
#include <cstdio>

#include "core/trust_overrides.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        auto value = vexlo::core::test_override(argv[i]);
        std::printf("%s=%s\n", argv[i], value ? value->c_str() : "-");
    }
    return 0;
}
