/*
 * Keeps one sign-in session as a single secret text behind the SessionStore interface, either in
 * the platform's credential store or in process memory. Writing turns a session into JSON and
 * hands it to the store; reading fetches the text and parses it strictly back into a session.
 * Store failures and unreadable text get different error prefixes, so a caller can tell them
 * apart. Parse errors are rebuilt from value kinds and positions, or cut down, because the text
 * they describe holds tokens.
 */
#include "commands/session_store.hpp"

#include <fmt/format.h>

#include "platform/credential_store.hpp"

namespace vexlo::commands {

namespace {

// Holds no state of its own: each call goes to the platform store, so separate instances see the
// same entry.
class CredentialSessionStore final : public SessionStore {
public:
    core::Result<std::optional<std::string>> read() override {
        auto secret = platform::credential_read(kSessionService, kSessionAccount);
        if (!secret) return core::fail_with(std::move(secret.error()));
        return std::move(*secret);
    }
    core::Status write(std::string_view secret) override {
        return own_status(platform::credential_write(kSessionService, kSessionAccount, secret));
    }
    core::Status remove() override { return own_status(platform::credential_delete(kSessionService, kSessionAccount)); }

private:
    // Turns the platform layer's plain string error into a core error, so callers above handle one
    // error type.
    static core::Status own_status(std::expected<void, std::string> r) {
        if (!r) return core::fail_with(std::move(r.error()));
        return {};
    }
};

// The session commands are async and may overlap on different workers, so each access takes the
// mutex. read returns a copy, which stays valid after a later write or remove.
class MemorySessionStore final : public SessionStore {
public:
    core::Result<std::optional<std::string>> read() override {
        std::lock_guard lk(mu_);
        return secret_;
    }
    core::Status write(std::string_view secret) override {
        std::lock_guard lk(mu_);
        secret_ = std::string(secret);
        return {};
    }
    core::Status remove() override {
        std::lock_guard lk(mu_);
        secret_.reset();
        return {};
    }

private:
    std::mutex mu_;
    std::optional<std::string> secret_;
};

// The kind of a JSON value without its content.
std::string_view json_kind(const core::Json& v) {
    // Signed and unsigned integers share one name, so 5 and -5 both read as "integer". Only the
    // kind is returned, which lets error texts describe a wrong value without showing it.
    switch (v.type()) {
        case core::Json::value_t::null: return "null";
        case core::Json::value_t::boolean: return "boolean";
        case core::Json::value_t::number_integer:
        case core::Json::value_t::number_unsigned: return "integer";
        case core::Json::value_t::number_float: return "floating point";
        case core::Json::value_t::string: return "string";
        case core::Json::value_t::array: return "sequence";
        case core::Json::value_t::object: return "map";
        default: return "value";
    }
}

// The parser's text without the excerpt it quotes ("last read: '...'") or the
// key it names: both come from the secret.
std::string redact_parse_error(std::string text) {
    // The excerpt goes first, so that a backtick inside it cannot be taken for the start of a
    // quoted name below. For example, "bad key `k` here; last read: 'z'" becomes "bad key `k`
    // here", then "bad key  here", and finally "bad key here".
    if (auto p = text.find("; last read:"); p != std::string::npos) text.erase(p);
    if (auto open = text.find('`'); open != std::string::npos) {
        if (auto close = text.find('`', open + 1); close != std::string::npos) text.erase(open, close - open + 1);
    }
    // Collapse the blank left where a name was cut out.
    if (auto p = text.find("  "); p != std::string::npos) text.erase(p, 1);
    return text;
}

std::string position_suffix(const core::JsonDoc& doc, const core::Json& v) {
    // The suffix brings its own leading space and is empty when no position is known, so callers
    // append it directly.
    if (auto p = doc.position_of(v)) return fmt::format(" at line {} column {}", p->line, p->column);
    return {};
}

// The failure of the credential store itself, its own text after.
core::Error store_unavailable(const core::Error& e) {
    return core::Error::failed(fmt::format("chaveiro do sistema indisponível: {}", e.text()));
}

}  // namespace

std::shared_ptr<SessionStore> credential_session_store() { return std::make_shared<CredentialSessionStore>(); }
std::shared_ptr<SessionStore> memory_session_store() { return std::make_shared<MemorySessionStore>(); }

// The root must be an object with both tokens as strings; other keys are ignored and empty strings
// pass. An array as root gives "invalid type: sequence, expected struct Session" plus the
// position.
core::Result<core::Session> parse_stored_session(std::string_view secret) {
    auto doc = core::parse_json_strict(secret);
    if (!doc) return core::fail_with(redact_parse_error(doc.error().text()));
    const core::Json& root = doc->root;
    if (!root.is_object())
        return core::fail_with(
            fmt::format("invalid type: {}, expected struct Session{}", json_kind(root), position_suffix(*doc, root)));
    core::Session s;
    // Both fields go through the same checks, accessToken first, and the first problem ends the
    // parse. {"accessToken":"a"} passes the first round and then fails with "missing field
    // `refreshToken`", placed at the root object because the absent field has no position.
    for (auto [key, field] : {std::pair{"accessToken", &s.accessToken}, std::pair{"refreshToken", &s.refreshToken}}) {
        auto it = root.find(key);
        if (it == root.end())
            return core::fail_with(fmt::format("missing field `{}`{}", key, position_suffix(*doc, root)));
        if (!it->is_string())
            return core::fail_with(
                fmt::format("invalid type: {}, expected a string{}", json_kind(*it), position_suffix(*doc, *it)));
        *field = it->get<std::string>();
    }
    return s;
}

core::Result<std::optional<core::Session>> read_stored_session(SessionStore& store) {
    auto secret = store.read();
    if (!secret) return std::unexpected(store_unavailable(secret.error()));
    // No entry is a normal result, which session_load answers as null. Text that does not parse is
    // an error instead, so it is not mistaken for being signed out.
    if (!*secret) return std::optional<core::Session>();
    auto session = parse_stored_session(**secret);
    if (!session) return core::fail_with(fmt::format("sessão ilegível: {}", session.error().text()));
    return std::optional<core::Session>(std::move(*session));
}

core::Status write_stored_session(SessionStore& store, const core::Session& session) {
    // The text must stay readable by parse_stored_session, so a change to the field names has to
    // be made on both sides.
    const std::string text = core::session_to_json(session);
    if (auto r = store.write(text); !r) return std::unexpected(store_unavailable(r.error()));
    return {};
}

// The entry is removed without being read, so a stored text that no longer parses can still be
// cleared.
core::Status delete_stored_session(SessionStore& store) {
    if (auto r = store.remove(); !r) return std::unexpected(store_unavailable(r.error()));
    return {};
}

}  // namespace vexlo::commands
