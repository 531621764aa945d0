/*
 * Builds errors, words them and names their kinds. A factory stores the kind and up to two
 * strings, text() sets those into the wording for that kind, and error_kind_name gives the
 * identifier that goes with it. System error codes become text when the Error is built, so the
 * number survives only inside that text. A new kind needs a case in both switches and an entry in
 * error_kind_names.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace vexlo::core {

// The code itself is not kept, so a caller that must branch on it has to do so before converting,
// as read_for_edit does for a missing file.
Error Error::io(std::error_code ec) { return Error(Kind::Io, os_error_text(ec), {}); }
Error Error::io_errno(int err) { return Error(Kind::Io, os_error_text(err), {}); }
Error Error::io_message(std::string m) { return Error(Kind::Io, std::move(m), {}); }
// The order matters: text() prints the first string as the expected checksum and the second as the
// one obtained.
Error Error::checksum_mismatch(std::string e, std::string a) {
    return Error(Kind::ChecksumMismatch, std::move(e), std::move(a));
}
Error Error::bad_signature(std::string m) { return Error(Kind::BadSignature, std::move(m), {}); }
Error Error::script_rejected(std::string p, std::string r) {
    return Error(Kind::ScriptRejected, std::move(p), std::move(r));
}
Error Error::invalid_app_name(std::string n) { return Error(Kind::InvalidAppName, std::move(n), {}); }
Error Error::healthcheck_not_loopback(std::string u) { return Error(Kind::HealthcheckNotLoopback, std::move(u), {}); }
Error Error::step_failed(std::string s, std::string m) { return Error(Kind::StepFailed, std::move(s), std::move(m)); }
// Carries no strings, since its wording is fixed in text().
Error Error::cancelled() { return Error(Kind::Cancelled, {}, {}); }
Error Error::failed(std::string t) { return Error(Kind::Failed, std::move(t), {}); }
Error Error::invalid_argument(std::string t) { return Error(Kind::InvalidArgument, std::move(t), {}); }
Error Error::not_allowed(std::string t) { return Error(Kind::NotAllowed, std::move(t), {}); }
Error Error::panic(std::string t) { return Error(Kind::Panic, std::move(t), {}); }
Error Error::not_started(std::string t) { return Error(Kind::NotStarted, std::move(t), {}); }
// The sentence is composed here, not in text(), so first() already holds the whole message: the
// name "abc" gives "Command abc not found".
Error Error::unknown_command(std::string_view name) {
    return Error(Kind::UnknownCommand, fmt::format("Command {} not found", name), {});
}

std::string Error::text() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("erro de arquivo: {}", first_);
        case Kind::ChecksumMismatch:
            return fmt::format("checksum não confere (esperado {}, obtido {})", first_, second_);
        case Kind::BadSignature: return fmt::format("assinatura inválida: {}", first_);
        case Kind::ScriptRejected: return fmt::format("caminho de script recusado ({}): {}", first_, second_);
        case Kind::InvalidAppName: return fmt::format("nome de aplicativo inválido: {}", first_);
        case Kind::HealthcheckNotLoopback: return fmt::format("healthcheck fora de loopback: {}", first_);
        case Kind::StepFailed: return fmt::format("passo {} falhou: {}", first_, second_);
        case Kind::Cancelled: return "cancelado pelo usuário";
        // These kinds hold their complete wording in first_, so nothing is put before it.
        case Kind::Failed:
        case Kind::InvalidArgument:
        case Kind::UnknownCommand:
        case Kind::NotAllowed:
        case Kind::Panic:
        case Kind::NotStarted: return first_;
    }
    // Reached only by a value outside the enumerators; each named kind returns above.
    return {};
}

std::string_view error_kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::Io: return "io";
        case Error::Kind::ChecksumMismatch: return "checksum_mismatch";
        case Error::Kind::BadSignature: return "bad_signature";
        case Error::Kind::ScriptRejected: return "script_rejected";
        case Error::Kind::InvalidAppName: return "invalid_app_name";
        case Error::Kind::HealthcheckNotLoopback: return "healthcheck_not_loopback";
        case Error::Kind::StepFailed: return "step_failed";
        case Error::Kind::Cancelled: return "cancelled";
        case Error::Kind::Failed: return kFailedKind;
        case Error::Kind::InvalidArgument: return kInvalidArgumentKind;
        case Error::Kind::UnknownCommand: return kUnknownCommandKind;
        case Error::Kind::NotAllowed: return kNotAllowedKind;
        case Error::Kind::Panic: return kPanicKind;
        case Error::Kind::NotStarted: return kNotStartedKind;
    }
    // A value outside the enumerators is reported as the general failure, so the result is still a
    // name from the list below.
    return kFailedKind;
}

std::span<const std::string_view> error_kind_names() {
    // Static storage keeps the returned span valid after the call. The list has one name more than
    // Kind has enumerators: kBridgeUnavailableKind has no Kind, so error_kind_name does not return
    // it.
    static constexpr std::string_view names[] = {
        "io",
        "checksum_mismatch",
        "bad_signature",
        "script_rejected",
        "invalid_app_name",
        "healthcheck_not_loopback",
        "step_failed",
        "cancelled",
        kFailedKind,
        kInvalidArgumentKind,
        kUnknownCommandKind,
        kNotAllowedKind,
        kPanicKind,
        kNotStartedKind,
        kBridgeUnavailableKind,
    };
    return names;
}

// An Io error's first string is its message before text() adds the prefix. For "X (os error 2)"
// this returns just that, while text() gives "erro de arquivo: X (os error 2)".
std::string system_text(const Error& e) { return e.kind() == Error::Kind::Io ? e.first() : e.text(); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", platform::os_error_message(err), err); }

std::string os_error_text(std::error_code ec) {
    // Codes of these two categories hold system error numbers, so the number can be looked up and
    // shown. In another category the same number means something else, and only its own message
    // fits. Codes made from std::errc, such as the one read_for_edit returns for text that is not
    // UTF-8, are in the generic category and so get the "(os error N)" ending.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace vexlo::core
