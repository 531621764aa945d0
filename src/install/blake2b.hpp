// The prehash of a minisign signature: unkeyed BLAKE2b-512, fed while a
// download streams. libsodium and libcrypto both have it and give the same
// digest; which one is faster depends on the processor (on one AMD EPYC
// libsodium hashed chunks from memory at 800 MB/s against libcrypto's 570, on
// another libcrypto at 740 against libsodium's 500). It is the slower of the
// two digests a download feeds, so it sets the pace of the whole
// download-and-prove path: the faster one on this machine is found once, on a
// few megabytes, the first time a stream starts.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace vexlo::install {

using Blake2b512 = std::array<unsigned char, 64>;

enum class Blake2bEngine { sodium, libcrypto };

// The engine that hashed a few megabytes faster here; measured once per process.
Blake2bEngine faster_blake2b_engine();

class Blake2bStream {
public:
    explicit Blake2bStream(Blake2bEngine engine = faster_blake2b_engine());
    ~Blake2bStream();
    Blake2bStream(const Blake2bStream&) = delete;
    Blake2bStream& operator=(const Blake2bStream&) = delete;

    void update(const void* data, size_t size);
    // Finishes the digest; the stream is spent afterwards.
    Blake2b512 final();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vexlo::install
