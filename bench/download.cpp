// Download and proof of one large artifact against the tools a person would use:
// `curl -o` + `sha256sum -c` + `minisign -V`, both fetching from the same loopback
// server, and against a plain `curl -o` alone: the proof digests the bytes while
// they stream, so proving costs little over the download itself. Also shows the
// process's peak memory while a download runs, which must stay at a few chunks
// whatever the size of the file.
//
//   bench_download [--size-mb 800] [--repeat 5]
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bench_util.hpp"
#include "install/download.hpp"
#include "install/verify.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vexlo;
using namespace vexlo::bench;

namespace {

// Streams the file from disk in pieces, so the server holds no copy of it and
// the process's memory shows the downloader's share alone.
class FileServer {
public:
    // file_ is declared before size_ and so is initialised first, which lets size_ read it after
    // the parameter was moved from. The size is taken once, so the file must be complete before
    // the server is built. The constructor returns only when the server is running, so url() can
    // be fetched at once.
    explicit FileServer(fs::path file) : file_(std::move(file)), size_(fs::file_size(file_)) {
        server_.Get("/artifact", [this](const httplib::Request&, httplib::Response& res) {
            // Each request gets its own stream and buffer, so parallel requests do not disturb
            // each other's read position. Shared pointers keep both alive after this handler
            // returns and let the provider be copied.
            auto in = std::make_shared<std::ifstream>(file_, std::ios::binary);
            auto buf = std::make_shared<std::vector<char>>(install::kDownloadChunk);
            // httplib calls the provider repeatedly, passing the offset reached and the bytes
            // still to send, until the whole size is out.
            res.set_content_provider(size_, "application/octet-stream",
                                     [in, buf](size_t offset, size_t length, httplib::DataSink& sink) {
                                         in->seekg(static_cast<std::streamoff>(offset));
                                         // One call sends at most a buffer's worth; near the end
                                         // length is the smaller value and sets the amount.
                                         const size_t want = std::min(length, buf->size());
                                         in->read(buf->data(), static_cast<std::streamsize>(want));
                                         const auto got = static_cast<size_t>(in->gcount());
                                         // Returning false ends the transfer: either nothing could
                                         // be read or the client no longer takes data.
                                         return got > 0 && sink.write(buf->data(), got);
                                     });
        });
        // Binding before the thread starts makes the port known here, and lets a failure throw
        // while there is no thread to join.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        // listen_after_bind blocks until stop is called, so it needs a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FileServer() {
        // The order matters: join waits for the listen call, which returns only after stop.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/artifact", port_); }

private:
    fs::path file_;
    uintmax_t size_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Fills the file with pseudo-random words from a fixed seed, so a given size gives the same bytes
// in every run, and bytes that hardly compress.
void write_artifact(const fs::path& p, uint64_t bytes) {
    std::ofstream out(p, std::ios::binary);
    Rng rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (uint64_t done = 0; done < bytes;) {
        for (auto& w : block) w = rng.next();
        // The last block is cut to fit: 2.5 MiB is written as 1 MiB, 1 MiB and 524288 bytes.
        const auto n = std::min<uint64_t>(bytes - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    // A failed stream stays failed, so an error in an earlier write still shows here.
    if (!out) throw std::runtime_error("cannot write the artifact");
}

struct Peak {
    double seconds = 0;
    double extra_mb = 0;  // peak above the resident size before the call
};

// Resets the peak before reading the resident size, so earlier work does not count: 30 MB before
// and a peak of 42 MB give an extra_mb of 12. The server runs in this process too, so its chunk
// buffer is part of the figure.
template <class F>
Peak measure(F&& f) {
    reset_peak_rss();
    const double before = rss_mb();
    Peak p;
    p.seconds = time_it(std::forward<F>(f));
    p.extra_mb = peak_rss_mb() - before;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    const long long size_mb = flags.number("size-mb", 800);
    const int repeat = static_cast<int>(flags.number("repeat", 5));
    // Checked before the artifact is written, so a missing tool costs neither time nor disk space.
    for (const char* tool : {"curl", "sha256sum", "minisign"}) {
        if (!have_tool(tool)) {
            fmt::print("bench_download: {} is not installed (bench/run installs it)\n", tool);
            return 2;
        }
    }

    test::TempDir dir("vexlo-bench-download");
    const fs::path artifact = dir.path() / "artifact.bin";
    // The shift turns MB into bytes: 800 becomes 838860800.
    write_artifact(artifact, static_cast<uint64_t>(size_mb) << 20);

    test::MinisignSigner signer;
    // Signed only once the file is complete. minisign needs the signature as a file, while our
    // side gets the same text through source.
    const std::string signature = signer.sign_file(artifact);
    const fs::path sig_file = dir.path() / "artifact.bin.minisig";
    test::write_file(sig_file, signature);
    install::DownloadHooks hooks;
    hooks.release_key = {signer.public_key()};
    // Computed once from the file on disk and given to both sides, so both are held to the same
    // digest.
    const std::string digest = *install::sha256_file_hex(artifact);

    FileServer server(artifact);
    const install::ArtifactSource source{server.url(), digest, signature};
    const fs::path ours_dest = dir.path() / "ours.bin";
    const fs::path tool_dest = dir.path() / "tools.bin";
    // The steps are joined with &&, so the command succeeds only if download, digest and signature
    // all pass. -f turns an HTTP error into a failure, and --noproxy '*' keeps the loopback
    // address away from a proxy. sha256sum and minisign each read the finished file again after
    // curl.
    const std::string tools_cmd = fmt::format(
        "curl -sS -f --noproxy '*' -o {dest} {url} && printf '%s  %s\\n' {sha} {dest} | sha256sum -c --status && "
        "minisign -V -q -m {dest} -x {sig} -P {pk}",
        fmt::arg("dest", quoted(tool_dest)), fmt::arg("url", quoted(server.url())), fmt::arg("sha", digest),
        fmt::arg("sig", quoted(sig_file)), fmt::arg("pk", quoted(signer.public_key())));

    fmt::print("artifact: {} MB from {} (chunk {} KB), {} paired rounds\n", size_mb, server.url(),
               install::kDownloadChunk / 1024, repeat);
    PairedRounds plain, proven, proven_vs_curl;
    double download_peak = 0, verified_peak = 0;
    for (int i = 0; i < repeat; ++i) {
        // Declared outside the two sides because either may run first; they are read only when
        // both have finished.
        double ours_plain = 0, ours_proven = 0, tools_proven = 0, tools_plain = 0;
        run_round(
            i,
            [&] {
                // Each measured download starts without a destination file, so replacing an old
                // one is not part of its time.
                fs::remove(ours_dest);
                Peak d = measure([&] {
                    if (auto st = install::download_to_file(source.url, ours_dest, {}); !st)
                        throw std::runtime_error("download_to_file failed: " + st.error().text());
                });
                ours_plain = d.seconds;
                // Keeps the highest round rather than a median, because the memory bound has to
                // hold in each of them.
                download_peak = std::max(download_peak, d.extra_mb);
                fs::remove(ours_dest);
                Peak v = measure([&] {
                    if (auto r = install::download_verified(source, ours_dest, hooks); !r)
                        throw std::runtime_error("download_verified failed: " + r.error().text());
                });
                ours_proven = v.seconds;
                verified_peak = std::max(verified_peak, v.extra_mb);
                fs::remove(ours_dest);
            },
            [&] {
                fs::remove(tool_dest);
                tools_proven = time_it([&] {
                    if (!sh(tools_cmd)) throw std::runtime_error("the tool pipeline failed: " + tools_cmd);
                });
                fs::remove(tool_dest);
                tools_plain = time_it([&] {
                    if (!sh(fmt::format("curl -sS -f --noproxy '*' -o {} {}", quoted(tool_dest), quoted(server.url()))))
                        throw std::runtime_error("curl failed");
                });
                fs::remove(tool_dest);
            });
        fmt::print("round {} ({}): ours {:.3f} s (download only {:.3f} s), tools {:.3f} s (curl -o only {:.3f} s)\n",
                   i + 1, first_side(i), ours_proven, ours_plain, tools_proven, tools_plain);
        plain.add(ours_plain, tools_plain);
        proven.add(ours_proven, tools_proven);
        // Reuses two figures of this round, so the comparison needs no extra download.
        proven_vs_curl.add(ours_proven, tools_plain);
    }

    print_paired("download only (curl -o)", plain, for_reference());
    print_paired("download+digest+signature", proven, at_most(1.0));
    // The limit lets a download with its proof take 12 s where plain curl takes 10 s.
    print_paired("download+proof vs plain curl -o", proven_vs_curl, at_most(1.2));
    fmt::print("peak RSS above the start of the call: download_to_file {:.1f} MB, download_verified {:.1f} MB "
               "(chunk {} KB; whole process now {:.1f} MB)\n",
               download_peak, verified_peak, install::kDownloadChunk / 1024, rss_mb());
    // The download alone holds a few chunks; the proof adds the window its
    // digests may lag behind the network.
    const double chunk_mb = static_cast<double>(install::kDownloadChunk) / (1 << 20);
    // With a chunk of 1 MB this gives 12 MB, and a window of 16 chunks would raise the proof's
    // limit to 28 MB.
    const double limit_mb = 8.0 * chunk_mb + 4.0;
    const double proof_limit_mb = limit_mb + static_cast<double>(install::kChunkLagWindow) * chunk_mb;
    // One round over the limit is enough for MISSED, unlike the time targets above, which set the
    // very worst pair aside.
    fmt::print("memory target (bounded whatever the size: download <= {:.0f} MB, download+proof <= {:.0f} MB with its "
               "{}-chunk digest window): download {}, download+proof {}\n",
               limit_mb, proof_limit_mb, install::kChunkLagWindow, download_peak <= limit_mb ? "ok" : "MISSED",
               verified_peak <= proof_limit_mb ? "ok" : "MISSED");
    return 0;
}
