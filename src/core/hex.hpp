// Hex text and random secrets. Hex is lowercase everywhere (digests, machine id,
// tokens, secrets) except where the driver package files ask for uppercase.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlo::core {

// Two digits per byte, high half first, no separators or prefix.
std::string hex_encode(std::string_view bytes, bool upper = false);

// 2n lowercase hex digits of n fresh bytes from the operating system's
// cryptographic random source. Secrets use n = 32.
std::string random_hex(size_t n);

}  // namespace vexlo::core
