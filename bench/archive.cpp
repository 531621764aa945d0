// Unpacking a release of many small files and packing an app folder into its
// backup ZIP, against the tools: `tar xzf`, `bsdtar -xf` (ZIP) and `zip -r -6`.
// The archives are made by the tools themselves, so ours reads what the world writes.
//
//   bench_archive [--files 20000] [--repeat 5] [--pairs tar,zip,pack] [--profile tar|zip|pack]
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_util.hpp"
#include "core/paths.hpp"
#include "install/archive.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vexlo;
using namespace vexlo::bench;

namespace {

// Times our unpacking and packing code against the command-line tools on one generated tree and
// prints the ratios. main builds the tree under this app name, has tar and zip turn it into
// archives, then lets both sides do the same job in each round and clears their output. The
// figures gather in PairedRounds sets, one per comparison, and are judged after the last round.
// With --profile a single operation of ours runs once instead, and no rounds follow.
constexpr std::string_view kApp = "bench-app";

// A release tree: 100 files a folder, text-like contents of 256 B to 8 KiB that
// compress the way source and bundles do. Returns the bytes written.
uint64_t make_tree(const fs::path& root, long long files) {
    static const char* const words[] = {"function", "return",  "const", "import", "export", "vexlo",
                                        "module",   "default", "value", "string", "{",      "}",
                                        "(",        ")",       ";",     "\n",     "=>",     "await"};
    // The seed is fixed, so the same file count gives the same tree in every run and results can
    // be compared.
    Rng rng(7);
    uint64_t total = 0;
    std::string body;
    for (long long i = 0; i < files; ++i) {
        const fs::path folder = root / "lib" / fmt::format("m{:03}", i / 100);
        // File 250 goes to m002/file00250.js. An output stream creates no folders, so the first
        // file of each hundred makes the folder before anything is written there.
        if (i % 100 == 0) fs::create_directories(folder);
        // The remainder is below 7936, so sizes run from 256 to 8191 bytes.
        const size_t size = 256 + rng.next() % (8192 - 256);
        body.clear();
        while (body.size() < size) {
            body += words[rng.next() % std::size(words)];
            body += ' ';
            if (rng.next() % 7 == 0) body += std::to_string(rng.next() % 100000);
        }
        // The last word may overshoot, so the text is cut back to the drawn size; this keeps the
        // total exact.
        body.resize(size);
        std::ofstream(folder / fmt::format("file{:05}.js", i), std::ios::binary) << body;
        total += size;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    const long long files = flags.number("files", 20000);
    const int repeat = static_cast<int>(flags.number("repeat", 5));
    // The tar.gz is built whatever --pairs asks for, so these two are required. A missing zip or
    // bsdtar only skips pairs.
    if (!have_tool("tar") || !have_tool("gzip")) {
        fmt::print("bench_archive: tar and gzip are needed\n");
        return 2;
    }
    const std::string pairs = flags.text("pairs", "tar,zip,pack");
    // These are substring searches, so the order and the separator in --pairs do not matter.
    const bool run_tar = pairs.find("tar") != std::string::npos;
    const bool run_zip = pairs.find("zip") != std::string::npos;
    const bool run_pack = pairs.find("pack") != std::string::npos;
    const bool have_zip = have_tool("zip");
    const bool have_bsdtar = have_tool("bsdtar");

    test::TempDataDir data;
    const core::Paths paths = *core::Paths::from_env();
    const fs::path tree = paths.app_dir(kApp);
    const fs::path work = data.local_app_data() / "work";
    fs::create_directories(work);
    const uint64_t bytes = make_tree(tree, files);
    fmt::print("release: {} files, {:.1f} MB in {} folders, {} paired rounds\n", files, bytes / 1048576.0,
               (files + 99) / 100, repeat);

    const fs::path tgz = work / "release.tar.gz";
    // Packing "." from inside the tree stores relative names, so lib/m000 lands directly under the
    // folder it is unpacked to. The spot check in the first round depends on that.
    if (!sh(fmt::format("tar czf {} -C {} .", quoted(tgz), quoted(tree)))) return 1;
    const fs::path zip = work / "release.zip";
    // The shell has already changed folder when zip runs, so the archive's path has to be
    // absolute.
    if (have_zip && !sh(fmt::format("cd {} && zip -r -6 -q {} .", quoted(tree), quoted(zip)))) return 1;
    // file_size throws on a missing file, so the ZIP is measured only when it was made.
    fmt::print("archives: tar.gz {:.1f} MB{}\n", fs::file_size(tgz) / 1048576.0,
               have_zip ? fmt::format(", zip {:.1f} MB", fs::file_size(zip) / 1048576.0) : std::string());

    // Removes what an earlier step left but does not create the folder: extract_tar_gz is handed a
    // path that does not exist yet, while the callers of extract_zip create theirs first.
    auto fresh = [&](const std::string& name) {
        const fs::path d = work / name;
        fs::remove_all(d);
        return d;
    };
    // Throwing inside the timed function leaves time_it without a result, so a failed run cannot
    // enter the pairs as a fast one.
    auto check = [](const core::Status& st, const char* what) {
        if (!st) throw std::runtime_error(fmt::format("{} failed: {}", what, st.error().text()));
    };

    // --profile tar|zip|pack: only our side of one pair, for perf or strace.
    if (flags.has("profile")) {
        // A bare --profile reads as "1" and ends in the exception below. The tree and archives are
        // built by now, so a profiler attached from the start sees that work too.
        const std::string what = flags.text("profile", "");
        const fs::path d = fresh("profile");
        double s = 0;
        if (what == "tar") s = time_it([&] { check(install::extract_tar_gz(tgz, d), "extract_tar_gz"); });
        else if (what == "zip")
            s = time_it([&] {
                // Creating the folder falls inside the timer here, but outside it in the paired
                // rounds.
                fs::create_directories(d);
                check(install::extract_zip(zip, d), "extract_zip");
            });
        else if (what == "pack") {
            // CPU time adds up all threads, so next to the wall time it shows how parallel the
            // pack is: 2.0 s of CPU in 0.5 s means about four busy cores.
            const double cpu0 = process_cpu_seconds();
            s = time_it([&] { (void)install::archive_app_folder(paths, kApp, "1.0.0", "profile"); });
            fmt::print("pack cpu: {:.3f} s\n", process_cpu_seconds() - cpu0);
        } else throw std::invalid_argument("--profile takes tar, zip or pack");
        fmt::print("{}: {:.3f} s\n", what, s);
        return 0;
    }

    PairedRounds tar_pairs, zip_pairs, pack_pairs, pack_memory;
    // Peak memory of the pack, each round: ours as the growth of this
    // process's peak, zip's as its whole peak (from /usr/bin/time).
    const bool have_time = fs::exists("/usr/bin/time");
    for (int i = 0; i < repeat; ++i) {
        std::string line = fmt::format("round {} ({}):", i + 1, first_side(i));
        if (run_tar) {
            // Both folders are cleared before the timers start, so neither side pays for deleting
            // old files.
            const fs::path a = fresh("ours-tar");
            const fs::path b = fresh("tool-tar");
            double ours = 0, tool = 0;
            run_round(
                i, [&] { ours = time_it([&] { check(install::extract_tar_gz(tgz, a), "extract_tar_gz"); }); },
                [&] {
                    // The tool's time includes starting a shell, mkdir and tar, while our side
                    // runs inside this process.
                    tool = time_it([&] {
                        if (!sh(fmt::format("mkdir -p {0} && tar xzf {1} -C {0}", quoted(b), quoted(tgz))))
                            throw std::runtime_error("tar xzf failed");
                    });
                });
            // A spot check of one file's size, done before the folders are removed. If the file is
            // missing, file_size throws.
            if (i == 0 && fs::file_size(a / "lib" / "m000" / "file00000.js") !=
                              fs::file_size(tree / "lib" / "m000" / "file00000.js"))
                throw std::runtime_error("extract_tar_gz wrote something else");
            fs::remove_all(a);
            fs::remove_all(b);
            tar_pairs.add(ours, tool);
            line += fmt::format(" tar {:.3f}/{:.3f} s", ours, tool);
        }

        if (run_zip && have_zip && have_bsdtar) {
            const fs::path c = fresh("ours-zip");
            const fs::path d = fresh("tool-zip");
            double ours = 0, tool = 0;
            run_round(
                i,
                [&] {
                    fs::create_directories(c);
                    ours = time_it([&] { check(install::extract_zip(zip, c), "extract_zip"); });
                },
                [&] {
                    tool = time_it([&] {
                        if (!sh(fmt::format("mkdir -p {0} && bsdtar -xf {1} -C {0}", quoted(d), quoted(zip))))
                            throw std::runtime_error("bsdtar failed");
                    });
                });
            fs::remove_all(c);
            fs::remove_all(d);
            zip_pairs.add(ours, tool);
            line += fmt::format(" zip {:.3f}/{:.3f} s", ours, tool);
        }

        if (run_pack && have_zip) {
            // Declared outside the lambdas because the path is needed after the round, for the
            // size and the removal.
            core::Result<fs::path> made = fs::path();
            const fs::path out = work / "tool-backup.zip";
            const fs::path peak = work / "tool-peak.txt";
            // zip updates an archive that already exists, so a leftover would change the work
            // being timed.
            fs::remove(out);
            double ours = 0, tool = 0, ours_mb = 0;
            run_round(
                i,
                [&] {
                    // The reset has to come first, or the peak of earlier work would count as this
                    // pack's. With 20 MB resident before and a peak of 65 MB, the pack is charged
                    // 45 MB.
                    reset_peak_rss();
                    const double before_mb = rss_mb();
                    ours = time_it(
                        [&] { made = install::archive_app_folder(paths, kApp, "1.0.0", fmt::format("run{}", i)); });
                    ours_mb = peak_rss_mb() - before_mb;
                    if (!made) throw std::runtime_error("archive_app_folder failed: " + made.error().text());
                },
                [&] {
                    tool = time_it([&] {
                        // Placed after the cd, this prefix wraps zip alone and not the shell.
                        // Without /usr/bin/time it is empty and the same zip command runs.
                        const std::string timing =
                            have_time ? fmt::format("/usr/bin/time -f %M -o {} ", quoted(peak)) : "";
                        if (!sh(fmt::format("cd {} && {}zip -r -6 -q {} .", quoted(tree), timing, quoted(out))))
                            throw std::runtime_error("zip failed");
                    });
                });
            pack_pairs.add(ours, tool);
            // %M is in kB, so 46080 in the file becomes 45.0 MB. The file is written only when
            // time ran, hence the condition.
            if (have_time) pack_memory.add(ours_mb, std::stod(test::read_file(peak)) / 1024.0);
            if (i == 0)
                fmt::print("backup sizes: ours {:.1f} MB, zip {:.1f} MB\n", fs::file_size(*made) / 1048576.0,
                           fs::file_size(out) / 1048576.0);
            fs::remove(*made);
            fs::remove(out);
            line += fmt::format(" backup {:.3f}/{:.3f} s", ours, tool);
        }
        fmt::print("{} (ours/tool)\n", line);
    }

    if (run_tar) print_paired("unpack tar.gz (tar xzf)", tar_pairs, at_most(1.0));
    // The pairs stay empty when a tool is missing. If both are, the message names zip, without
    // which there is no archive to unpack.
    if (!zip_pairs.empty()) print_paired("unpack ZIP (bsdtar -xf)", zip_pairs, at_most(1.2));
    else if (run_zip)
        fmt::print("unpack ZIP: skipped ({} missing; bench/run installs it)\n", have_zip ? "bsdtar" : "zip");
    if (!pack_pairs.empty()) {
        fmt::print("nproc: {}\n", std::thread::hardware_concurrency());
        // With a limit of 0.4, ours may take at most 4 s where zip takes 10 s.
        print_paired("backup ZIP (zip -r -6)", pack_pairs, at_most(0.4));
        if (have_time) print_paired("backup ZIP peak memory", pack_memory, at_most(1.2), "MB");
    } else if (run_pack) fmt::print("backup ZIP: skipped (zip missing; bench/run installs it)\n");
    // A missed target shows only in the printed lines; the exit code stays 0.
    return 0;
}
