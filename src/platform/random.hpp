// The operating system's cryptographic random source, for tokens, secret keys
// and database passwords.
#pragma once

#include <cstddef>

namespace vexlo::platform {

// Fills size bytes. The kernel generator does not fail once seeded; this
// retries interrupted calls and aborts the process if the source is unusable,
// since handing out a predictable secret would be worse.
void random_bytes(void* data, size_t size);

}  // namespace vexlo::platform
