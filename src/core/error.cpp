#include "core/error.hpp"

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace vexlo::core {

InstallError InstallError::io(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return InstallError(Kind::Io, os_error_text(ec.value()), {});
    return InstallError(Kind::Io, ec.message(), {});
}
InstallError InstallError::io_errno(int err) { return InstallError(Kind::Io, os_error_text(err), {}); }
InstallError InstallError::io_message(std::string m) { return InstallError(Kind::Io, std::move(m), {}); }
InstallError InstallError::checksum_mismatch(std::string e, std::string a) {
    return InstallError(Kind::ChecksumMismatch, std::move(e), std::move(a));
}
InstallError InstallError::bad_signature(std::string m) { return InstallError(Kind::BadSignature, std::move(m), {}); }
InstallError InstallError::script_rejected(std::string p, std::string r) {
    return InstallError(Kind::ScriptRejected, std::move(p), std::move(r));
}
InstallError InstallError::invalid_app_name(std::string n) {
    return InstallError(Kind::InvalidAppName, std::move(n), {});
}
InstallError InstallError::healthcheck_not_loopback(std::string u) {
    return InstallError(Kind::HealthcheckNotLoopback, std::move(u), {});
}
InstallError InstallError::step_failed(std::string s, std::string m) {
    return InstallError(Kind::StepFailed, std::move(s), std::move(m));
}
InstallError InstallError::cancelled() { return InstallError(Kind::Cancelled, {}, {}); }

std::string InstallError::text() const {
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
    }
    return {};
}

std::string_view error_kind_name(InstallError::Kind kind) {
    switch (kind) {
        case InstallError::Kind::Io: return "io";
        case InstallError::Kind::ChecksumMismatch: return "checksum_mismatch";
        case InstallError::Kind::BadSignature: return "bad_signature";
        case InstallError::Kind::ScriptRejected: return "script_rejected";
        case InstallError::Kind::InvalidAppName: return "invalid_app_name";
        case InstallError::Kind::HealthcheckNotLoopback: return "healthcheck_not_loopback";
        case InstallError::Kind::StepFailed: return "step_failed";
        case InstallError::Kind::Cancelled: return "cancelled";
    }
    return kFailedKind;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", platform::os_error_message(err), err); }

std::string os_error_text(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace vexlo::core
