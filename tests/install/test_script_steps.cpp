/*
 * Checks how install steps run Node scripts: a script path from a step is first resolved against
 * the unpacked staging folder, and the result is then run as a child process with a time limit.
 * The first two tests cover the path check alone, which is a matter of text and needs no files.
 * The others use a fixture with a temporary data root and a real Node linked in as its runtime,
 * and write small scripts there. Those scripts leave files or exit codes behind, from which the
 * tests read the working folder, the arguments and the error text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "install/script_steps.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::core;

using test::read_file;
using test::write_file;

TEST(ResolveStepScriptTest, RefusalsInOrder) {
    const fs::path staging = "/data/downloads/vexlo-edge_1.5.3";
    std::string longest(197, 'a');  // 200 bytes with its extension
    longest += ".js";
    struct Case {
        std::string path;
        const char* reason;
    };
    // The rows fix which refusal wins when a path breaks several rules: length, backslash,
    // relative, "..", extension. For example "..\seed.js" also climbs but is refused for its
    // backslash, and "/../seed.js" for being absolute. Any ".." part is refused, even in
    // "scripts/../seed.js", which would end up inside the folder again. The extension match is
    // case-sensitive, and ".js" counts as a name without an extension.
    const Case cases[] = {
        {"", "comprimento fora do aceito"},
        {longest + 'x', "comprimento fora do aceito"},
        {std::string(199, '\\').append("x.js"), "comprimento fora do aceito"},  // length comes first
        {"scripts\\seed.js", "barra invertida não é aceita"},
        {"..\\seed.js", "barra invertida não é aceita"},
        {"C:\\seed.js", "barra invertida não é aceita"},
        {"C:/seed.js", "caminho precisa ser relativo"},
        {"C:seed.js", "caminho precisa ser relativo"},
        {"/seed.js", "caminho precisa ser relativo"},
        {"//server/share/seed.js", "caminho precisa ser relativo"},
        {"/../seed.js", "caminho precisa ser relativo"},
        {"../seed.js", "caminho não pode subir de diretório"},
        {"scripts/../../seed.js", "caminho não pode subir de diretório"},
        {"scripts/../seed.js", "caminho não pode subir de diretório"},
        {"../seed.ts", "caminho não pode subir de diretório"},  // ".." comes before the extension
        {"scripts/seed.ts", "só script Node (.js, .mjs, .cjs)"},
        {"scripts/seed.JS", "só script Node (.js, .mjs, .cjs)"},
        {"scripts/seed", "só script Node (.js, .mjs, .cjs)"},
        {".js", "só script Node (.js, .mjs, .cjs)"},
        {"seed.", "só script Node (.js, .mjs, .cjs)"},
        {".", "só script Node (.js, .mjs, .cjs)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = resolve_step_script(staging, c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Kind::ScriptRejected);
        EXPECT_EQ(r.error().text(), fmt::format("caminho de script recusado ({}): {}", c.path, c.reason));
    }
}

TEST(ResolveStepScriptTest, AcceptedPathsJoinTheStagingFolder) {
    const fs::path staging = "/data/downloads/vexlo-edge_1.5.3";
    // 197 letters plus ".js" make 200 bytes, the longest accepted path; one more byte is refused
    // in the test above.
    std::string longest(197, 'a');
    longest += ".js";
    for (const std::string path :
         {"scripts/seed.js", "seed.mjs", "a/b/c.cjs", "./seed.js", longest.c_str(), "v1.2/seed.js"}) {
        SCOPED_TRACE(path);
        auto r = resolve_step_script(staging, path);
        ASSERT_TRUE(r) << r.error().text();
        // Path equality compares element by element without normalizing, so for "./seed.js" the
        // result must keep the "." just as the join does.
        EXPECT_EQ(*r, staging / path);
    }
}

class ScriptStepTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    // Built from data.root(), so it must stay declared after data: members are initialized in
    // declaration order.
    Paths paths{data.root()};
    InstallContext ctx;

    void SetUp() override {
        ctx.paths = paths;
        // The Node runtime: Debian's node under runtime/node/bin.
        fs::create_directories(node_program(paths).parent_path());
        // A link rather than a copy, so a test can take the runtime away by removing the link
        // while the system's node stays.
        fs::create_symlink("/usr/bin/node", node_program(paths));
    }

    fs::path staging() const { return paths.root / "downloads/vexlo-edge_1.5.3"; }
};

TEST_F(ScriptStepTest, NodeProgramIsTheRuntimesNode) {
    EXPECT_EQ(node_program(paths), data.root() / "runtime/node/bin/node");
}

TEST_F(ScriptStepTest, RunScriptRunsInTheScriptsFolder) {
    // The script writes to a relative name, so the place where ran.txt appears shows the working
    // folder as well as its content. An argv length of 2 is node plus the script; argv[2] is then
    // undefined, which proves that nothing extra was passed.
    write_file(staging() / "scripts/seed.js",
               "const fs = require('fs');\n"
               "fs.writeFileSync('ran.txt', process.cwd() + '\\n' + process.argv[2] + '\\n' + process.argv.length);\n");
    auto script = resolve_step_script(staging(), "scripts/seed.js");
    ASSERT_TRUE(script);
    auto st = effect_run_script(paths, *script, 20000);
    ASSERT_TRUE(st) << st.error().text();
    // Working folder: the script's folder; the one argument: the script's full path.
    EXPECT_EQ(read_file(staging() / "scripts/ran.txt"), (staging() / "scripts").string() + "\nundefined\n2");
}

TEST_F(ScriptStepTest, RunScriptFailures) {
    // The error quotes one line of stderr: the leading empty line is skipped, the spaces around
    // the next one are kept, and "mais" is dropped. That is why the expected text has three spaces
    // after "código 2:".
    write_file(staging() / "fail.js", "console.error('\\n  seed falhou: tabela x  \\nmais');\nprocess.exit(2);\n");
    // The interval keeps Node's event loop alive for good, so this script ends only when the
    // step's timeout kills it.
    write_file(staging() / "hang.js", "setInterval(() => {}, 1000);\n");
    struct Case {
        const char* name;
        fs::path script;
        uint64_t timeout_ms;
        std::string expected;
    };
    const Case cases[] = {
        {"exit 2 with stderr", staging() / "fail.js", 20000,
         "passo run_script falhou: código 2:   seed falhou: tabela x  "},
        {"overrun", staging() / "hang.js", 300,
         "passo " + node_program(paths).string() + " falhou: excedeu 300 ms e foi encerrado"},
        {"accepted path, no such file", staging() / "scripts/missing.js", 20000,
         "passo run_script falhou: " + (staging() / "scripts/missing.js").string() + " não existe no artefato"},
        {"a folder is not a script", staging(), 20000,
         "passo run_script falhou: " + staging().string() + " não existe no artefato"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = effect_run_script(paths, c.script, c.timeout_ms);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.expected);
    }
}

TEST_F(ScriptStepTest, MissingNodeRuntimeFailsTheStep) {
    fs::remove(node_program(paths));
    // The script has to exist here, or the step would report the missing file instead of the
    // missing runtime.
    write_file(staging() / "seed.js", "");
    auto st = effect_run_script(paths, staging() / "seed.js", 20000);
    ASSERT_FALSE(st);
    // rfind with position 0 is a starts-with test. The rest of the message is left open because it
    // gives the reason the start failed.
    EXPECT_EQ(st.error().text().rfind("passo " + node_program(paths).string() + " falhou: não foi possível iniciar: ",
                                      0),
              0u)
        << st.error().text();

    auto migrate = effect_migrate(ctx, "vexlo-edge", 20000);
    ASSERT_FALSE(migrate);
    EXPECT_NE(migrate.error().text().find("não foi possível iniciar"), std::string::npos);
}

TEST_F(ScriptStepTest, MigrateRunsTheAppsScriptInTheAppFolder) {
    const fs::path app = paths.app_dir("vexlo-edge");
    // The script joins its arguments after a space, so the expected trailing space with nothing
    // behind it means that migrate passes no arguments.
    write_file(app / "dist/database/migrate.js",
               "require('fs').writeFileSync('migrated.txt', process.cwd() + ' ' + process.argv.slice(2).join(','));\n");
    auto st = effect_migrate(ctx, "vexlo-edge", 20000);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(read_file(app / "migrated.txt"), app.string() + " ");
}

TEST_F(ScriptStepTest, MigrateFailures) {
    const fs::path migrate = paths.app_dir("vexlo-edge") / "dist/database/migrate.js";
    struct Case {
        const char* name;
        std::string script;
        uint64_t timeout_ms;
        std::string expected;
    };
    const Case cases[] = {
        {"exit 1 with stderr", "console.error('relation \"x\" already exists'); process.exit(1);", 20000,
         "passo migrate falhou: código 1: relation \"x\" already exists"},
        {"exit 3 without stderr", "process.exit(3);", 20000, "passo migrate falhou: código 3: sem saída de erro"},
        {"overrun", "setInterval(() => {}, 1000);", 300,
         "passo " + node_program(paths).string() + " falhou: excedeu 300 ms e foi encerrado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so each write replaces the script of the case before.
        write_file(migrate, c.script);
        auto st = effect_migrate(ctx, "vexlo-edge", c.timeout_ms);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.expected);
    }
}

}  // namespace
}  // namespace vexlo
