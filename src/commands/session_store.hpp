// Where the page's sign-in session (the cloud's access and refresh tokens) is
// kept between runs: the user's credential store, never a file of the data
// directory. The store sits behind a small interface registered as shared
// state, so tests and the browser tests' command host can use one in memory.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace vexlo::commands {

inline constexpr std::string_view kSessionService = "com.qarnelix.launcher";
inline constexpr std::string_view kSessionAccount = "session";

// The raw secret text of the one session entry.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    // The secret, or none when no entry is stored; else the store's error.
    [[nodiscard]] virtual core::Result<std::optional<std::string>> read() = 0;
    [[nodiscard]] virtual core::Status write(std::string_view secret) = 0;
    // A missing entry is success.
    [[nodiscard]] virtual core::Status remove() = 0;
};

// The user's credential store, entry ("com.qarnelix.launcher", "session").
std::shared_ptr<SessionStore> credential_session_store();
// A store that lives as long as the process (tests, the browser tests' host).
std::shared_ptr<SessionStore> memory_session_store();

// A failure of these is kind failed: "chaveiro do sistema indisponível: {}"
// when the store fails, "sessão ilegível: {}" when the stored text is no session.
[[nodiscard]] core::Result<std::optional<core::Session>> read_stored_session(SessionStore& store);
[[nodiscard]] core::Status write_stored_session(SessionStore& store, const core::Session& session);
[[nodiscard]] core::Status delete_stored_session(SessionStore& store);

// Reads a stored secret as a Session. The error says what is wrong and where,
// but never quotes the text: it may hold a token.
[[nodiscard]] core::Result<core::Session> parse_stored_session(std::string_view secret);

}  // namespace vexlo::commands
