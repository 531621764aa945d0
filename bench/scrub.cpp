// The crash-report scrubber on a megabyte of text: realistic log text with
// secrets of every shape spread through it, and the shapes that made a
// backtracking scrubber slow or crash (a long quoted value, a long word, many
// URLs). A crash report is scrubbed on the crashing thread before it is sent,
// so the time a megabyte takes bounds what a report can cost.
//
//   bench_scrub [--mb 1] [--repeat 5]
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/secret_scrub.hpp"

using namespace vexlo;
using namespace vexlo::bench;

namespace {

std::string repeated_to(const std::string& unit, size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size) s += unit;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Flags flags(argc, argv);
    const size_t size = static_cast<size_t>(flags.number("mb", 1)) << 20;
    const int repeat = static_cast<int>(flags.number("repeat", 5));
    // The time one megabyte may take on this kind of machine.
    constexpr double kTargetSecondsPerMb = 0.25;

    struct Input {
        std::string name;
        std::string text;
    };
    const std::vector<Input> inputs{
        {"log text with secrets",
         repeated_to("2026-12-17T10:00:00Z install vexlo-edge postgres://vexlo:p@ss/w0rd@127.0.0.1:5432/db "
                     "Authorization: Bearer abcDEF123456 {\"password\":\"x\",\"code\":\"482913\"} "
                     "a senha é hunter2 https://b.s3.example.com/a.apk?X-Amz-Signature=0a1b&x=1 "
                     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 passo concluído\n",
                     size)},
        {"one quoted value", "{\"password\":\"" + std::string(size, 'x') + "\"}"},
        {"one long word", std::string(size, 'z')},
        {"URLs", repeated_to("https://a:b@h/p?token=t ", size)},
        {"URL after URL", repeated_to("a://a:", size)},
    };
    int missed = 0;
    for (const auto& input : inputs) {
        double best = 1e9;
        size_t out = 0;
        for (int r = 0; r < repeat; ++r)
            best = std::min(best, time_it([&] { out = core::scrub_secrets(input.text).size(); }));
        const double per_mb = best / (static_cast<double>(input.text.size()) / (1 << 20));
        const bool ok = per_mb <= kTargetSecondsPerMb;
        if (!ok) ++missed;
        fmt::print("{:<24} {:>8.1f} KB in {:>7.3f} s ({:.3f} s/MB, {} bytes out)  target {:.2f} s/MB  {}\n", input.name,
                   static_cast<double>(input.text.size()) / 1024, best, per_mb, out, kTargetSecondsPerMb,
                   ok ? "ok" : "MISSED");
    }
    return missed == 0 ? 0 : 1;
}
