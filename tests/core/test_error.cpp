#include <gtest/gtest.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs_util.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

TEST(InstallErrorText, EveryVariantFillsItsFieldsInOrder) {
    struct Case {
        InstallError error;
        InstallError::Kind kind;
        std::string text;
    } cases[] = {
        {InstallError::io_message("arquivo terminou cedo"), InstallError::Kind::Io, "erro de arquivo: arquivo terminou cedo"},
        {InstallError::checksum_mismatch("ABC", "abd"), InstallError::Kind::ChecksumMismatch,
         "checksum não confere (esperado ABC, obtido abd)"},
        {InstallError::bad_signature("chave errada"), InstallError::Kind::BadSignature, "assinatura inválida: chave errada"},
        {InstallError::script_rejected("../x.js", "sai da pasta"), InstallError::Kind::ScriptRejected,
         "caminho de script recusado (../x.js): sai da pasta"},
        {InstallError::invalid_app_name("Vexlo-Edge"), InstallError::Kind::InvalidAppName,
         "nome de aplicativo inválido: Vexlo-Edge"},
        {InstallError::healthcheck_not_loopback("http://10.0.0.1/health"), InstallError::Kind::HealthcheckNotLoopback,
         "healthcheck fora de loopback: http://10.0.0.1/health"},
        {InstallError::step_failed("settings", "x"), InstallError::Kind::StepFailed, "passo settings falhou: x"},
        {InstallError::cancelled(), InstallError::Kind::Cancelled, "cancelado pelo usuário"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.text(), c.text);
        // The user interface takes any text holding "cancelado" as a cancellation.
        bool is_cancel = c.kind == InstallError::Kind::Cancelled;
        EXPECT_EQ(c.error.text().find("cancelado") != std::string::npos, is_cancel) << c.text;
    }
}

TEST(InstallErrorText, FieldsAreNotQuotedOrTrimmedAndKeepLineBreaks) {
    auto e = InstallError::step_failed(" migrate ", "linha 1\nlinha 2 {}");
    EXPECT_EQ(e.text(), "passo  migrate  falhou: linha 1\nlinha 2 {}");
}

TEST(InstallErrorText, IoErrorsEndInTheOsErrorNumber) {
    auto from_errno = InstallError::io_errno(ENOENT);
    EXPECT_TRUE(from_errno.text().starts_with("erro de arquivo: ")) << from_errno.text();
    EXPECT_TRUE(from_errno.text().ends_with(" (os error 2)")) << from_errno.text();
    // The system's own sentence sits between the prefix and the number.
    EXPECT_GT(from_errno.text().size(), std::string("erro de arquivo:  (os error 2)").size());
    EXPECT_EQ(from_errno.text().find('\n'), std::string::npos);

    auto generic = InstallError::io(std::make_error_code(std::errc::permission_denied));
    EXPECT_TRUE(generic.text().ends_with(fmt::format(" (os error {})", EACCES))) << generic.text();

    // A real failure from the file helpers carries the same form.
    test::TempDir dir;
    auto read = read_text_file(dir.path() / "missing");
    ASSERT_FALSE(read);
    EXPECT_EQ(InstallError::io(read.error()).text(), from_errno.text());
}

}  // namespace
}  // namespace vexlo
