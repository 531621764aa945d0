/*
 * Turns bytes into hex text, and random_hex feeds it fresh random bytes.
 */
#include "core/hex.hpp"

#include "platform/random.hpp"

namespace vexlo::core {

std::string hex_encode(std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // char may be signed: without the cast 0xE9 would be negative and index outside digits;
        // with it, the digits are e and 9.
        auto b = static_cast<unsigned char>(ch);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string random_hex(size_t n) {
    std::string bytes(n, '\0');
    platform::random_bytes(bytes.data(), bytes.size());
    return hex_encode(bytes, false);
}

}  // namespace vexlo::core
