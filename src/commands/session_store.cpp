#include "commands/session_store.hpp"

#include <fmt/format.h>

#include "platform/credential_store.hpp"

namespace vexlo::commands {

namespace {

class CredentialSessionStore final : public SessionStore {
public:
    std::expected<std::optional<std::string>, std::string> read() override {
        return platform::credential_read(kSessionService, kSessionAccount);
    }
    std::expected<void, std::string> write(std::string_view secret) override {
        return platform::credential_write(kSessionService, kSessionAccount, secret);
    }
    std::expected<void, std::string> remove() override {
        return platform::credential_delete(kSessionService, kSessionAccount);
    }
};

class MemorySessionStore final : public SessionStore {
public:
    std::expected<std::optional<std::string>, std::string> read() override {
        std::lock_guard lk(mu_);
        return secret_;
    }
    std::expected<void, std::string> write(std::string_view secret) override {
        std::lock_guard lk(mu_);
        secret_ = std::string(secret);
        return {};
    }
    std::expected<void, std::string> remove() override {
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
    if (auto p = text.find("; last read:"); p != std::string::npos) text.erase(p);
    if (auto open = text.find('`'); open != std::string::npos) {
        if (auto close = text.find('`', open + 1); close != std::string::npos) text.erase(open, close - open + 1);
    }
    // Collapse the blank left where a name was cut out.
    if (auto p = text.find("  "); p != std::string::npos) text.erase(p, 1);
    return text;
}

std::string position_suffix(const core::JsonDoc& doc, const core::Json& v) {
    if (auto p = doc.position_of(v)) return fmt::format(" at line {} column {}", p->line, p->column);
    return {};
}

}  // namespace

std::shared_ptr<SessionStore> credential_session_store() { return std::make_shared<CredentialSessionStore>(); }
std::shared_ptr<SessionStore> memory_session_store() { return std::make_shared<MemorySessionStore>(); }

std::string SessionStoreError::text() const {
    return kind == Kind::Store ? fmt::format("chaveiro do sistema indisponível: {}", message)
                               : fmt::format("sessão ilegível: {}", message);
}

std::expected<core::Session, std::string> parse_stored_session(std::string_view secret) {
    auto doc = core::parse_json_strict(secret);
    if (!doc) return std::unexpected(redact_parse_error(doc.error()));
    const core::Json& root = doc->root;
    if (!root.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct Session{}", json_kind(root), position_suffix(*doc, root)));
    core::Session s;
    for (auto [key, field] : {std::pair{"accessToken", &s.accessToken}, std::pair{"refreshToken", &s.refreshToken}}) {
        auto it = root.find(key);
        if (it == root.end())
            return std::unexpected(fmt::format("missing field `{}`{}", key, position_suffix(*doc, root)));
        if (!it->is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string{}", json_kind(*it), position_suffix(*doc, *it)));
        *field = it->get<std::string>();
    }
    return s;
}

std::expected<std::optional<core::Session>, SessionStoreError> read_stored_session(SessionStore& store) {
    auto secret = store.read();
    if (!secret) return std::unexpected(SessionStoreError{SessionStoreError::Kind::Store, secret.error()});
    if (!*secret) return std::optional<core::Session>();
    auto session = parse_stored_session(**secret);
    if (!session) return std::unexpected(SessionStoreError{SessionStoreError::Kind::Format, session.error()});
    return std::optional<core::Session>(std::move(*session));
}

std::expected<void, SessionStoreError> write_stored_session(SessionStore& store, const core::Session& session) {
    const std::string text = core::session_to_json(session);
    if (auto r = store.write(text); !r)
        return std::unexpected(SessionStoreError{SessionStoreError::Kind::Store, r.error()});
    return {};
}

std::expected<void, SessionStoreError> delete_stored_session(SessionStore& store) {
    if (auto r = store.remove(); !r)
        return std::unexpected(SessionStoreError{SessionStoreError::Kind::Store, r.error()});
    return {};
}

}  // namespace vexlo::commands
