/*
 * Fixes the wording and the kind names of errors, both of which the user interface relies on.
 * Tables build errors through their factory functions and compare kind and text; system messages
 * are then checked in English and, where installed, Portuguese, by switching the locale variables
 * of the process. The last tests compare the launcher's list of kind names with the one parsed out
 * of the page's TypeScript source, so the two cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fs_util.hpp"
#include "platform/os_error.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

// Most factories take plain text, so swapped arguments would still compile; only the full sentence
// shows the order. For checksum_mismatch("ABC", "abd") the first is the expected sum and the
// second the obtained one, and neither has its case changed.
TEST(ErrorText, EveryVariantFillsItsFieldsInOrder) {
    struct Case {
        Error error;
        Error::Kind kind;
        std::string text;
    } cases[] = {
        {Error::io_message("arquivo terminou cedo"), Error::Kind::Io, "erro de arquivo: arquivo terminou cedo"},
        {Error::checksum_mismatch("ABC", "abd"), Error::Kind::ChecksumMismatch,
         "checksum não confere (esperado ABC, obtido abd)"},
        {Error::bad_signature("chave errada"), Error::Kind::BadSignature, "assinatura inválida: chave errada"},
        {Error::script_rejected("../x.js", "sai da pasta"), Error::Kind::ScriptRejected,
         "caminho de script recusado (../x.js): sai da pasta"},
        {Error::invalid_app_name("Vexlo-Edge"), Error::Kind::InvalidAppName, "nome de aplicativo inválido: Vexlo-Edge"},
        {Error::healthcheck_not_loopback("http://10.0.0.1/health"), Error::Kind::HealthcheckNotLoopback,
         "healthcheck fora de loopback: http://10.0.0.1/health"},
        {Error::step_failed("settings", "x"), Error::Kind::StepFailed, "passo settings falhou: x"},
        {Error::cancelled(), Error::Kind::Cancelled, "cancelado pelo usuário"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.text(), c.text);
        // The user interface takes any text holding "cancelado" as a cancellation.
        bool is_cancel = c.kind == Error::Kind::Cancelled;
        // Tested both ways: the cancellation must hold the word, and no other sentence in the
        // table may.
        EXPECT_EQ(c.error.text().find("cancelado") != std::string::npos, is_cancel) << c.text;
    }
}

// The braces come through unchanged, which shows that a field is inserted as data and not read as
// a format string. The spaces around "migrate" add to those of the sentence, hence the double
// ones.
TEST(ErrorText, FieldsAreNotQuotedOrTrimmedAndKeepLineBreaks) {
    auto e = Error::step_failed(" migrate ", "linha 1\nlinha 2 {}");
    EXPECT_EQ(e.text(), "passo  migrate  falhou: linha 1\nlinha 2 {}");
}

// ENOENT is 2 on Linux, which gives the suffix tested here.
TEST(ErrorText, IoErrorsEndInTheOsErrorNumber) {
    auto from_errno = Error::io_errno(ENOENT);
    EXPECT_TRUE(from_errno.text().starts_with("erro de arquivo: ")) << from_errno.text();
    EXPECT_TRUE(from_errno.text().ends_with(" (os error 2)")) << from_errno.text();
    // The system's own sentence sits between the prefix and the number.
    EXPECT_GT(from_errno.text().size(), std::string("erro de arquivo:  (os error 2)").size());
    EXPECT_EQ(from_errno.text().find('\n'), std::string::npos);

    // This code comes from the generic category, not from errno, and must still end in the errno
    // number.
    auto generic = Error::io(std::make_error_code(std::errc::permission_denied));
    EXPECT_TRUE(generic.text().ends_with(fmt::format(" (os error {})", EACCES))) << generic.text();

    // A real failure from the file helpers carries the same form.
    test::TempDir dir;
    auto read = read_text_file(dir.path() / "missing");
    ASSERT_FALSE(read);
    // Both routes, an error code from a file helper and a bare errno, must give the identical
    // sentence.
    EXPECT_EQ(Error::io(read.error()).text(), from_errno.text());
}

// Sets the message locale variables for one scope and puts them back after.
class MessageLocale {
public:
    // LANGUAGE has to be cleared too, because GNU gettext prefers it to LC_ALL when it picks a
    // translation. The old value is copied into a string before the variable is unset, since the
    // pointer from getenv may not outlive that call.
    explicit MessageLocale(const char* value) {
        for (auto& [name, old] : saved_) {
            if (const char* v = std::getenv(name)) old = v;
            ::unsetenv(name);
        }
        ::setenv("LC_ALL", value, 1);
    }
    // A variable that was not set before is removed again, not left as an empty string. This also
    // runs when a skip or a failed assertion leaves the test early.
    ~MessageLocale() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name, old->c_str(), 1);
            else ::unsetenv(name);
        }
    }

private:
    // An empty optional means the variable was not set.
    std::pair<const char*, std::optional<std::string>> saved_[4] = {{"LC_ALL", {}},
                                                                    {"LC_MESSAGES", {}},
                                                                    {"LANG", {}},
                                                                    {"LANGUAGE", {}}};
};

TEST(ErrorText, OsMessagesFollowTheUsersLanguage) {
    {
        MessageLocale c("C");
        EXPECT_EQ(platform::os_error_message(ENOENT), "No such file or directory");
    }
    // Used only to find out whether the locale is installed: newlocale gives null if it is not.
    // The object is freed at once, because the test itself works through the environment
    // variables.
    locale_t pt = ::newlocale(LC_MESSAGES_MASK, "pt_BR.UTF-8", static_cast<locale_t>(0));
    if (!pt) GTEST_SKIP() << "the pt_BR.UTF-8 locale is not installed here";
    ::freelocale(pt);
    MessageLocale br("pt_BR.UTF-8");
    std::string text = Error::io_errno(ENOENT).text();
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    // With the system's Portuguese messages installed the sentence is theirs.
    if (text == "erro de arquivo: No such file or directory (os error 2)")
        GTEST_SKIP() << "the system's Portuguese messages are not installed here";
    EXPECT_EQ(text.find("No such file"), std::string::npos) << text;
    // Accented letters come through as UTF-8, not as "?".
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
}

// Only file errors lose their "erro de arquivo: " prefix. Other kinds keep the full sentence, so a
// failed step still names its step.
TEST(ErrorText, SystemTextDropsOnlyTheFileErrorsOwnWords) {
    struct Case {
        Error error;
        std::string text;
    } cases[] = {
        {Error::io_errno(ENOENT), os_error_text(ENOENT)},
        {Error::io_message("arquivo terminou cedo"), "arquivo terminou cedo"},
        {Error::invalid_app_name("Vexlo-Edge"), "nome de aplicativo inválido: Vexlo-Edge"},
        {Error::step_failed("settings", "x"), "passo settings falhou: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(system_text(c.error), c.text);
}

// The page's list of kinds, as its source file writes it.
std::vector<std::string> page_error_kinds() {
    // Reads the page's source from the source tree. If the file cannot be opened the text stays
    // empty, nothing matches, and the empty list makes the comparison fail.
    std::ifstream in(std::string(VEXLO_SOURCE_DIR) + "/ui/src/lib/ipc.ts");
    std::stringstream source;
    source << in.rdbuf();
    // Must be a named string that outlives the match, because smatch keeps iterators into it.
    const std::string text = source.str();
    std::smatch list;
    // Takes what lies between the bracket and the next closing one, line breaks included, so the
    // list may span several lines. The spacing around it must stay as written here, or no list is
    // found.
    if (!std::regex_search(text, list, std::regex(R"(ERROR_KINDS = \[([^\]]*)\] as const)"))) return {};
    std::vector<std::string> kinds;
    const std::string body = list[1].str();
    // Finds double-quoted names only. The raw string needs its own delimiter because the pattern
    // itself contains a closing parenthesis followed by a quote.
    const std::regex quoted(R"re("([^"]*)")re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), quoted); it != std::sregex_iterator(); ++it)
        kinds.push_back((*it)[1].str());
    return kinds;
}

// Compares as vectors, so the order of the names counts as well as the names.
TEST(ErrorKinds, ThePagesListIsTheLaunchersList) {
    std::vector<std::string> launcher;
    for (const auto name : error_kind_names()) launcher.emplace_back(name);
    EXPECT_EQ(page_error_kinds(), launcher);
}

// The kinds are listed by hand, so a new one must be added here to be covered. A count of 0 means
// its name is missing, and 2 that it is repeated or shared with another kind.
TEST(ErrorKinds, EveryKindOfTheListIsNamedOnce) {
    const auto names = error_kind_names();
    for (const auto kind :
         {Error::Kind::Io, Error::Kind::ChecksumMismatch, Error::Kind::BadSignature, Error::Kind::ScriptRejected,
          Error::Kind::InvalidAppName, Error::Kind::HealthcheckNotLoopback, Error::Kind::StepFailed,
          Error::Kind::Cancelled, Error::Kind::Failed, Error::Kind::InvalidArgument, Error::Kind::UnknownCommand,
          Error::Kind::NotAllowed, Error::Kind::Panic, Error::Kind::NotStarted})
        EXPECT_EQ(std::ranges::count(names, error_kind_name(kind)), 1) << error_kind_name(kind);
    // This name is checked on its own because it comes from a constant, not from an Error::Kind
    // value.
    EXPECT_EQ(std::ranges::count(names, kBridgeUnavailableKind), 1);
}

// These kinds add no prefix, so text() and system_text() agree. The exception to showing the
// argument unchanged is unknown_command, which puts "nope" into a sentence.
TEST(ErrorKinds, TextsOfTheirOwnAreShownAsGivenBesideTheirKind) {
    struct Case {
        Error error;
        std::string_view text;
        std::string_view kind;
    };
    const Case cases[] = {
        {Error::failed("LOCALAPPDATA não está definida"), "LOCALAPPDATA não está definida", "failed"},
        {Error::invalid_argument("missing field `platform`"), "missing field `platform`", "invalid_argument"},
        {Error::unknown_command("nope"), "Command nope not found", "unknown_command"},
        {Error::not_allowed("endereço recusado"), "endereço recusado", "not_allowed"},
        {Error::panic("task 3 panicked"), "task 3 panicked", "panic"},
        {Error::not_started("task 4 was cancelled"), "task 4 was cancelled", "not_started"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(system_text(c.error), c.text);
        EXPECT_EQ(error_kind_name(c.error.kind()), c.kind) << c.text;
    }
}

}  // namespace
}  // namespace vexlo
