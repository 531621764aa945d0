// The scrubber every crash report's texts pass through: each realistic shape
// of a secret, the texts that must stay as they are, and texts of any length,
// which it must scrub whole without failing (its speed is in bench/scrub.cpp).
#include <gtest/gtest.h>

#include "core/secret_scrub.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::core;

struct Case {
    std::string in;
    std::string out;
};

std::string repeated_to(const std::string& unit, size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size) s += unit;
    return s;
}

const std::string kHex64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The same rows as the page's scrubber table (ui/src/lib/scrubSecrets.test.ts):
// both sides must filter the same shapes the same way.
TEST(SecretScrub, EachShapeOfASecretIsFiltered) {
    const std::vector<Case> cases{
        // Key and value, however quoted.
        {"password='hunter2' port=5432", "password='[Filtered]' port=5432"},
        {R"(conectar com {"password":"hunter2"})", R"(conectar com {"password":"[Filtered]"})"},
        {R"({"accessToken":"a.b.c","refreshToken":"r-1"})",
         R"({"accessToken":"[Filtered]","refreshToken":"[Filtered]"})"},
        {"PGPASSWORD=Xy9!pw psql", "PGPASSWORD=[Filtered] psql"},
        // Keys written with JSON escapes, and JSON inside a JSON text.
        {R"({"\u0070assword":"x"})", R"({"\u0070assword":"[Filtered]"})"},
        {R"({\"password\":\"x\"})", R"({\"password\":\"[Filtered]\"})"},
        {R"({\"password\":\"a\\\"b\",\"port\":5432})", R"({\"password\":\"[Filtered]\",\"port\":5432})"},
        // Lists under a secret's name.
        {R"({"passwords":["a","b"]})", R"({"passwords":["[Filtered]","[Filtered]"]})"},
        // Values with spaces, and a value on the line after its key.
        {"password: correct horse battery\nport: 5432", "password: [Filtered]\nport: 5432"},
        {"password = correct horse battery", "password = [Filtered]"},
        {"password:\n  hunter2\nport: 5432", "password:\n  [Filtered]\nport: 5432"},
        // Short names: pass, pin and names ending in them.
        {R"({"pass":"x"})", R"({"pass":"[Filtered]"})"},
        {"ADMIN_PIN=482913", "ADMIN_PIN=[Filtered]"},
        {"export DB_PASS=hunter2", "export DB_PASS=[Filtered]"},
        // An "=" written as "%3D" in an address.
        {"?password%3Dx", "?password%3D[Filtered]"},
        {"GET /entrar?volta=%2Fpainel%3Fpassword%3Dx", "GET /entrar?volta=%2Fpainel%3Fpassword%3D[Filtered]"},
        // Braced ODBC values, "}}" being a "}" of the value.
        {"Driver={ODBC Driver 18};Server=h;UID=sa;PWD={p;w}}d};Encrypt=yes",
         "Driver={ODBC Driver 18};Server=h;UID=sa;PWD={[Filtered]};Encrypt=yes"},
        // A user and password given to curl.
        {"curl -u admin:pw https://h/x", "curl -u [Filtered] https://h/x"},
        {"curl --user=admin:pw https://h/x", "curl --user=[Filtered] https://h/x"},
        // SQL and prose.
        {"ALTER ROLE vexlo WITH LOGIN PASSWORD 'Xy9!pw'", "ALTER ROLE vexlo WITH LOGIN PASSWORD '[Filtered]'"},
        {"CREATE USER app PASSWORD \"s3cr3t\";", "CREATE USER app PASSWORD \"[Filtered]\";"},
        {"a senha é hunter2, tente de novo", "a senha é [Filtered], tente de novo"},
        {"senha hunter2 recusada", "senha [Filtered] recusada"},
        {"a senha do banco é Xy9pw.", "a senha do banco é [Filtered]."},
        {"the password is hunter2", "the password is [Filtered]"},
        {"senha do administrador: 482913", "senha do administrador: [Filtered]"},
        {"Senha inicial do admin é 482913", "Senha inicial do admin é [Filtered]"},
        {"token inválido: abcdef123456", "token inválido: [Filtered]"},
        {"password -> x", "password -> [Filtered]"},
        // One-time codes and PINs.
        {R"({"phone":"+5511912345678","code":"482913"})", R"({"phone":"+5511912345678","code":"[Filtered]"})"},
        {"otp=482913&next=/", "otp=[Filtered]&next=/"},
        {"pin: 4829", "pin: [Filtered]"},
        {R"({"verificationCode": "482913"})", R"({"verificationCode": "[Filtered]"})"},
        // Names ending in KEY.
        {"MAPS_API_KEY=AIzaSyA1b2C3d4", "MAPS_API_KEY=[Filtered]"},
        {"ENCRYPTION_KEY=abc123 DEBUG=1", "ENCRYPTION_KEY=[Filtered] DEBUG=1"},
        {R"({"privateKey":"MC4CAQ"})", R"({"privateKey":"[Filtered]"})"},
        {"x-api-key: 0a1b2c3d", "x-api-key: [Filtered]"},
        // Cookies.
        {"Cookie: vexlo_session=abc123; theme=dark\nHost: x", "Cookie: [Filtered]\nHost: x"},
        {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: [Filtered]"},
        // PEM blocks.
        {"chave lida: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAA\n-----END OPENSSH PRIVATE KEY-----\nfim",
         "chave lida: [Filtered]\nfim"},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA cortado", "[Filtered]"},
        // Presigned addresses.
        {"https://b.s3.amazonaws.com/app.apk?X-Amz-Credential=AKIAEXAMPLE%2F20261217&X-Amz-Signature=0a1b2c&X-Amz-Expires=300",
         "https://b.s3.amazonaws.com/app.apk?X-Amz-Credential=[Filtered]&X-Amz-Signature=[Filtered]&X-Amz-Expires=300"},
        {"https://c.blob.core.windows.net/a.apk?sv=2022-11-02&se=2026&sig=AbC%2Bd%3D",
         "https://c.blob.core.windows.net/a.apk?sv=2022-11-02&se=2026&sig=[Filtered]"},
        {"https://storage.googleapis.com/b/a.apk?X-Goog-Signature=0a1b2c3d4e",
         "https://storage.googleapis.com/b/a.apk?X-Goog-Signature=[Filtered]"},
        // Bare hex secrets and tokens of the services that mark theirs.
        {"chave do app " + kHex64 + " recusada", "chave do app [Filtered] recusada"},
        {"\"" + kHex64 + kHex64 + "\"", "\"[Filtered]\""},
        {"falhou com ghp_16C7e42F292c6912E7710c838347Ae178B4a", "falhou com [Filtered]"},
        {"sk_live_4eC39HqLyjWDarjtT1zdp7dc recusada", "[Filtered] recusada"},
        // URL passwords holding "@" or "/", and URLs escaped in JSON.
        {"postgres://vexlo:p@ss/w0rd@127.0.0.1:5432/vexlo", "postgres://[Filtered]@127.0.0.1:5432/vexlo"},
        {"https://ana:a@b@cdn.example.com/x.zip falhou", "https://[Filtered]@cdn.example.com/x.zip falhou"},
        {"https://ana:1234@cdn.example.com/x.zip", "https://[Filtered]@cdn.example.com/x.zip"},
        {"https://deploy-token@git.example.com/r.git", "https://[Filtered]@git.example.com/r.git"},
        {R"({"url":"postgres:\/\/u:pw@h\/db"})", R"({"url":"postgres:\/\/[Filtered]@h\/db"})"},
        // Tokens.
        {"Authorization: Bearer abcDEF123456", "Authorization: Bearer [Filtered]"},
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [Filtered]"},
        {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "token [Filtered]"},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sgn-_x", "jwt [Filtered]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(scrub_secrets(c.in), c.out);
    }
}

TEST(SecretScrub, TextsWithoutSecretsStayAsTheyAre) {
    for (const std::string text : {
             "https://cdn.example.com:8443/a.zip",
             "https://medium.com/@ana/post",
             "senha inválida para vexlo",
             "password authentication failed for user \"vexlo\"",
             "a senha do admin foi alterada",
             "errorCode: 404",
             "sha256 curto: 9f86d081884c7d65",
             "passo extract falhou: download respondeu 404 Not Found",
             "estado não registrado: N5vexlo11MaintenanceE",
             "Falha de rede GET /auth/me",
             "a senha é inválida",
             "password:\nport: 5432",
             "git push -u origin main",
             "npm_config_cache=/tmp/npm",
             "bypass=1 passagem: 3",
             "http:\\/\\/h:8080\\/a",
             "",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(scrub_secrets(text), text);
    }
}

// Long texts of every shape are scrubbed whole: an endless quoted value, an
// unclosed one, one long word, a long URL, many short secrets.
TEST(SecretScrub, AnyLengthIsScrubbedWhole) {
    const size_t kLong = size_t{1} << 20;
    struct LongCase {
        std::string name;
        std::string in;
        std::string out;
    };
    std::string many_in, many_out;
    while (many_in.size() < kLong) {
        many_in += "token=abc&x=1 ";
        many_out += "token=[Filtered]&x=1 ";
    }
    const std::vector<LongCase> cases{
        {"20 KB quoted value", R"({"password":")" + std::string(20 << 10, 'x') + R"("})",
         R"({"password":"[Filtered]"})"},
        {"unclosed quoted value", R"({"password":")" + std::string(kLong, 'x'), R"({"password":"[Filtered])"},
        {"100 KB of escaped quotes", R"(secret=")" + std::string(100 << 10, '\\') + "\"", R"(secret="[Filtered]")"},
        {"one long word", std::string(kLong, 'z'), std::string(kLong, 'z')},
        {"one long hex run", std::string(kLong, 'a'), "[Filtered]"},
        {"long URL", "https://" + std::string(kLong, 'a') + "@h", "https://[Filtered]@h"},
        {"URL after URL",
         [] {
             std::string s;
             while (s.size() < (size_t{1} << 20)) s += "a://a:";
             return s;
         }(),
         ""},
        {"many secrets", many_in, many_out},
        // Shapes that look ahead a little: each must stay a bounded look.
        {"prose without a value", repeated_to("senha do admin ", kLong), ""},
        {"keys without values", repeated_to("password:\n", kLong), ""},
        {"one long escaped key", repeated_to("\\u0070", kLong), ""},
        {"an unclosed list", "passwords:" + std::string(kLong, '['), ""},
        {"unclosed escaped quote", R"(password:\")" + std::string(kLong, '\\'), R"(password:\"[Filtered])"},
        {"an unclosed braced value", "PWD={" + repeated_to("}}", kLong), "PWD={[Filtered]"},
        {"escaped URL after escaped URL", repeated_to("a:\\/\\/a:", kLong), ""},
        {"user flags without values", repeated_to("-u ", kLong), ""},
        {"token prefixes without tokens", repeated_to("ghp_", kLong), ""},
        {"joining words without values", repeated_to("token inválido: ", kLong), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = scrub_secrets(c.in);
        // Compared as a truth: a megabyte in a failure message helps nobody.
        if (!c.out.empty()) {
            EXPECT_TRUE(got == c.out) << got.substr(0, 200);
        }
        EXPECT_FALSE(got.empty());
    }
}

// A secret that crosses the bound is scrubbed before the cut, while its
// whole shape can still be seen.
TEST(SecretScrub, AReportTextIsScrubbedBeforeItIsCut) {
    struct CutCase {
        size_t before_bound;  // where the secret starts: this many bytes before the bound
        std::string secret;
        std::string leak;  // what a cut before the scrub would let through
    };
    const std::vector<CutCase> cases{
        {20, "postgres://u:S3cr3tPassw0rd@h/db", "S3cr"},
        {40, "recebido eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkFuYSJ9.c2lnbmF0dXJl", "eyJ"},
        {20, "chave " + kHex64, kHex64.substr(0, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        std::string text = repeated_to("linha de log; ", kMaxReportTextBytes);
        text.resize(kMaxReportTextBytes - c.before_bound);
        const std::string got = scrub_report_text(text + c.secret + " " + repeated_to("e segue; ", 1024));
        EXPECT_TRUE(got.ends_with("… [cortado]")) << got.substr(got.size() - 80);
        EXPECT_EQ(got.find(c.leak), std::string::npos) << got.substr(got.size() - 80);
        EXPECT_LE(got.size(), kMaxReportTextBytes + 64);
    }
}

TEST(SecretScrub, AReportTextIsCutToItsBound) {
    const std::string secret = "password=hunter2hunter2 ";
    std::string text;
    while (text.size() < 3 * kMaxReportTextBytes) text += secret + "é ";
    const std::string got = scrub_report_text(text);
    EXPECT_TRUE(got.ends_with("… [cortado]"));
    EXPECT_LE(got.size(), kMaxReportTextBytes + 64);
    EXPECT_EQ(got.find("hunter"), std::string::npos);
    EXPECT_EQ(scrub_report_text("password=x"), "password=[Filtered]");
}

}  // namespace
}  // namespace vexlo::test
