#include "install/blake2b.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <variant>
#include <vector>

namespace vexlo::install {

namespace {

struct EvpFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpCtx = std::unique_ptr<EVP_MD_CTX, EvpFree>;

static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<Blake2b512>);

// Seconds the engine takes over the buffer, the best of a few passes: a pass
// that lost its core to another process says nothing about the engine.
double seconds_for(Blake2bEngine engine, const std::vector<unsigned char>& buffer) {
    using Clock = std::chrono::steady_clock;
    double best = 1e9;
    for (int pass = 0; pass < 2; ++pass) {
        const auto start = Clock::now();
        Blake2bStream stream(engine);
        constexpr size_t kChunk = 256 * 1024;
        for (size_t at = 0; at < buffer.size(); at += kChunk)
            stream.update(buffer.data() + at, std::min(kChunk, buffer.size() - at));
        (void)stream.final();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

Blake2bEngine measure_faster_engine() {
    if (sodium_init() < 0) return Blake2bEngine::libcrypto;
    // Larger than a core's own caches, so the chunks come from further out
    // as a download's do.
    std::vector<unsigned char> buffer(4 * 1024 * 1024);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>((i * 2654435761U) >> 13);
    const double sodium = seconds_for(Blake2bEngine::sodium, buffer);
    const double libcrypto = seconds_for(Blake2bEngine::libcrypto, buffer);
    return libcrypto < sodium ? Blake2bEngine::libcrypto : Blake2bEngine::sodium;
}

}  // namespace

struct Blake2bStream::State {
    std::variant<crypto_generichash_state, EvpCtx> ctx;
};

Blake2bEngine faster_blake2b_engine() {
    static const Blake2bEngine engine = measure_faster_engine();
    return engine;
}

Blake2bStream::Blake2bStream(Blake2bEngine engine) : state_(std::make_unique<State>()) {
    // Only allocation can fail here; there is no sensible way on without a state.
    if (engine == Blake2bEngine::sodium) {
        crypto_generichash_state st{};
        if (sodium_init() < 0 || crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX) != 0)
            throw std::bad_alloc();
        state_->ctx = st;
    } else {
        EvpCtx ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) throw std::bad_alloc();
        state_->ctx = std::move(ctx);
    }
}

Blake2bStream::~Blake2bStream() = default;

void Blake2bStream::update(const void* data, size_t size) {
    if (size == 0) return;
    if (auto* st = std::get_if<crypto_generichash_state>(&state_->ctx))
        crypto_generichash_update(st, static_cast<const unsigned char*>(data), size);
    else EVP_DigestUpdate(std::get<EvpCtx>(state_->ctx).get(), data, size);
}

Blake2b512 Blake2bStream::final() {
    Blake2b512 digest{};
    if (auto* st = std::get_if<crypto_generichash_state>(&state_->ctx)) {
        crypto_generichash_final(st, digest.data(), digest.size());
    } else {
        unsigned int len = 0;
        EVP_DigestFinal_ex(std::get<EvpCtx>(state_->ctx).get(), digest.data(), &len);
    }
    return digest;
}

}  // namespace vexlo::install
