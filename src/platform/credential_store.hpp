// The user's credential store (Secret Service on Linux, Credential Manager on
// Windows): one secret text per (service, account) pair of the current user,
// outside the data directory, so it outlives reinstalls. The client is set up
// on first use, once per process, and kept in a function static that every
// caller shares; a set-up that failed is not tried again.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::platform {

// The secret, or none when the store holds no such entry; any other failure is
// the store's own error text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> credential_read(std::string_view service,
                                                                                     std::string_view account);
// Creates the entry or replaces its secret.
[[nodiscard]] std::expected<void, std::string> credential_write(std::string_view service, std::string_view account,
                                                                std::string_view secret);
// Deletes the entry; a missing entry is success.
[[nodiscard]] std::expected<void, std::string> credential_delete(std::string_view service, std::string_view account);

}  // namespace vexlo::platform
