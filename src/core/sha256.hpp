// SHA-256 for download verification and the machine id seed. One-shot for
// texts in memory; the incremental form lets a download hash while it streams.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexlo::core {

// Lowercase hex digest of the bytes.
std::string sha256_hex(std::string_view bytes);

// Raw 32-byte digest of the bytes.
std::string sha256_raw(std::string_view bytes);

// Owns one libcrypto digest context for the life of a stream.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    void update(const void* data, size_t size);
    // Finishes the digest; the object starts over afterwards, ready for a new stream.
    std::string final_hex();
    std::string final_raw();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

}  // namespace vexlo::core
