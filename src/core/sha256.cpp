/*
 * Hashes bytes with libcrypto's SHA-256 through one digest context, which update feeds and
 * final_raw reads out and then restarts; the one-shot functions pass their text through a
 * temporary object by the same route.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/hex.hpp"

namespace vexlo::core {

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
    Ctx() : md(EVP_MD_CTX_new()) {
        // Only allocation can fail here; there is no sensible way on without a context.
        if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
    // A moved-from object has given its context away; it gets a new one here and carries on as an
    // empty stream.
    if (!ctx_) ctx_ = std::make_unique<Ctx>();
    if (size > 0) EVP_DigestUpdate(ctx_->md, data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::final_raw() {
    if (!ctx_) ctx_ = std::make_unique<Ctx>();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, out, &len);
    // A finalised context takes no more data until it is initialised again, so this is what lets
    // the same object hash another stream.
    EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Sha256::final_hex() { return hex_encode(final_raw(), false); }

std::string sha256_raw(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.final_raw();
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_raw(bytes), false); }

}  // namespace vexlo::core
