// vexlo-command-host driven as a child process, line by line, the way the
// browser tests drive it: answers, events, unknown commands, a body that
// throws, and the local API raising "driver:ensure".
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <regex>

#include "commands/command_fixture.hpp"
#include "core/sha256.hpp"
#include "platform/child_process.hpp"
#include "support/archive_maker.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::core;

using namespace std::chrono_literals;

// Starts the host with pipes on its input and output, sends calls as lines of JSON and checks the
// lines that come back. HostProcess keeps unread output in a buffer and finds answers by id, so a
// test can send a call, gather the events before its answer, or have two calls open at once. The
// fixture supplies the data folder, a local HTTP server for downloads and a signing key whose
// public half goes to the host through its environment. Tests end with finish(), which closes the
// input and expects the host to leave with code 0.
class HostProcess {
public:
    // Throws when the child cannot start, because the fatal assertions of GoogleTest cannot be
    // used in a constructor.
    explicit HostProcess(std::vector<std::pair<std::string, std::string>> env) {
        platform::SpawnRequest req;
        req.program = VEXLO_COMMAND_HOST;
        req.env = std::move(env);
        req.stdin_to = platform::ChildStdio::pipe();
        req.stdout_to = platform::ChildStdio::pipe();
        auto child = platform::spawn_child(req);
        if (!child) throw std::runtime_error(child.error().message());
        child_ = std::move(*child);
    }
    // Covers a test that left early through a failed assertion, so no host stays behind. After
    // finish() the pid is -1 and there is nothing to kill or wait for.
    ~HostProcess() {
        if (child_.pid > 0) {
            (void)platform::kill_child(child_.pid);
            (void)platform::wait_child(child_.pid);
        }
    }
    // The line break is what ends a call for the host. A failed assertion here returns from send()
    // alone, and the test goes on to its next statement.
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(child_.stdin_pipe.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next line the host wrote, or none when nothing came within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 30s) {
        // Fixed once, so output that arrives in small pieces cannot stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is looked at before the pipe, since one read can bring several lines.
            // Polling first could wait on an empty pipe while a complete line is already here.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{child_.stdout_pipe.get(), POLLIN, 0};
            // A timeout and a failed poll both end as no line.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(child_.stdout_pipe.get(), chunk, sizeof chunk);
            // Zero means the host closed its output. Bytes after the last line break stay in the
            // buffer and are not returned as a line.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The answer line of id, keeping the other lines it passed on the way.
    std::string answer_of(int id, std::vector<std::string>* others = nullptr) {
        // The comma keeps id 1 from matching id 10, and the doubled braces are how fmt writes a
        // single one. This relies on the host putting the id first in its answers.
        const std::string prefix = fmt::format("{{\"id\":{},", id);
        // The time limit applies to each line read, so a long run of events does not use it up.
        while (auto line = read_line()) {
            if (line->starts_with(prefix)) return *line;
            if (others) others->push_back(*line);
        }
        // Records the failure without leaving, as a function that returns a string must; the empty
        // answer then fails the caller's comparison too.
        ADD_FAILURE() << "no answer for id " << id;
        return {};
    }
    // cmd and args go in unescaped, so args must already be JSON. Events read before the answer
    // are dropped; a test that needs them uses send() and answer_of() with a list.
    std::string call(int id, const std::string& cmd, const std::string& args = "{}") {
        send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
        return answer_of(id);
    }
    // Ends the input and waits for the host to leave.
    int finish() {
        // The host sees the end of its input, which is its sign to leave.
        child_.stdin_pipe.reset();
        // Reads away what is left, so the host cannot hang on a full pipe while it is being waited
        // for. Stops at the end of the output or after 10 seconds without a line.
        while (read_line(10s)) {
        }
        auto exit = platform::wait_child(child_.pid);
        // The pid is no longer ours once waited for, and the system may give it to another process
        // that the destructor must not kill.
        child_.pid = -1;
        return exit ? exit->code : -1;
    }

private:
    platform::SpawnedChild child_;
    // Bytes read but not yet handed out, kept from one read_line() to the next.
    std::string buf_;
};

// Made anew for each test. The host is a local of the test body, so it is gone before the server
// and the folders are.
class CommandHostTest : public ::testing::Test {
protected:
    TempDataDir data;
    HttpServer server;
    MinisignSigner signer;
    TempDir downloads{"vexlo-host-apks"};
};

TEST_F(CommandHostTest, AnswersEventsAndErrorsLineByLine) {
    HostProcess host({{"VEXLO_SESSION_STORE", "memory"},
                      {"VEXLO_COMMAND_HOST_LOCAL_API", "1"},
                      {"VEXLO_RELEASE_PUBLIC_KEY", signer.public_key()}});
    EXPECT_EQ(host.call(1, "log_line", R"({"line":"do navegador"})"), R"({"id":1,"ok":null})");
    EXPECT_EQ(launcher_log_messages(data.root()), std::vector<std::string>{"do navegador"});
    EXPECT_EQ(host.call(2, "runtime_target"), R"({"id":2,"ok":"linux-x64"})");
    EXPECT_EQ(host.call(3, "nada"), R"({"id":3,"error":"Command nada not found","kind":"unknown_command"})");
    EXPECT_EQ(
        host.call(4, "stop_app"),
        R"({"id":4,"error":"invalid args `platform` for command `stop_app`: command stop_app missing required key platform","kind":"invalid_argument"})");
    // Followed by a normal call to show that the host reads on. Had it written a line about this
    // one, call() would pass over it.
    host.send("isto não é JSON");
    EXPECT_EQ(host.call(5, "session_save", R"({"session":{"accessToken":"a","refreshToken":"r"}})"),
              R"({"id":5,"ok":null})");
    EXPECT_EQ(host.call(6, "session_load"), R"({"id":6,"ok":{"accessToken":"a","refreshToken":"r"}})");
    // An id may also be text and comes back as it was sent. call() takes numbers, so this one is
    // sent by hand, and its answer must be the very next line.
    host.send(R"({"id":"texto","cmd":"runtime_platforms"})");
    EXPECT_EQ(host.read_line(), R"({"id":"texto","ok":["vexlo-postgres","vexlo-node"]})");

    // A download: its progress events come before its answer.
    const std::string apk(300 * 1024, 'x');
    // 300 * 1024 bytes make the 307200 that the last progress event reports. The hash and the
    // signature below are taken from the same bytes.
    server.serve_bytes("/a.apk", apk);
    const Json request = {{"url", server.url("/a.apk")},   {"sha256", sha256_hex(apk)},
                          {"signature", signer.sign(apk)}, {"platform", "vexlo-menu-android"},
                          {"fileName", "a.apk"},           {"directory", downloads.path().string()}};
    // Sent without call(), so that answer_of() can keep the progress events that pass before the
    // answer.
    host.send(Json{{"id", 7}, {"cmd", "download_artifact"}, {"args", {{"request", request}}}}.dump());
    std::vector<std::string> events;
    const std::string answer = host.answer_of(7, &events);
    const Json saved = {{"path", (downloads.path() / "a.apk").string()}, {"fileName", "a.apk"}, {"signed", true}};
    EXPECT_EQ(answer, R"({"id":7,"ok":)" + saved.dump() + "}");
    // Stops the test here, because back() on an empty list is undefined.
    ASSERT_FALSE(events.empty());
    // How many events came before is left open; the last must report as many bytes downloaded as
    // the total.
    EXPECT_EQ(
        events.back(),
        R"({"event":"download-progress","payload":{"platform":"vexlo-menu-android","downloaded":307200,"total":307200}})");

    // The connector asks the local API for a driver: the page hears of it.
    const Json api = Json::parse(read_file(data.root() / "local-api.json"));
    // The address and the token come from the file the local API left in the data folder.
    httplib::Client client(api["url"].get<std::string>());
    auto res = client.Post("/drivers/ensure", {{"Authorization", "Bearer " + api["token"].get<std::string>()}},
                           R"({"target":"linux-x64","package":"thermo@1.0"})", "application/json");
    // True once any HTTP response arrived. That the request was taken shows in the event on the
    // next line.
    ASSERT_TRUE(res);
    EXPECT_EQ(host.read_line(), R"({"event":"driver:ensure","payload":{"package":"thermo@1.0","target":"linux-x64"}})");
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(CommandHostTest, ABodyThatThrowsIsAnsweredAndTheHostGoesOn) {
    // The type is written out because a single pair of literals in bare braces can be read in more
    // than one way.
    HostProcess host(std::vector<std::pair<std::string, std::string>>{{"VEXLO_SESSION_STORE", "panic"}});
    const std::string a = host.call(1, "session_load");
    // A pattern, since the task number in the text varies from run to run.
    EXPECT_TRUE(std::regex_match(
        a,
        std::regex(
            R"(\{"id":1,"error":"task [0-9]+ panicked with message \\"falha provocada pelo teste\\"","kind":"panic"\})")))
        << a;
    // The same process answers again, so the exception ended its own call and nothing more.
    EXPECT_EQ(host.call(2, "runtime_platforms"), R"({"id":2,"ok":["vexlo-postgres","vexlo-node"]})");
    EXPECT_EQ(host.finish(), 0);
}

// The page decides on the kind beside an error's text: a cancelled download is
// "cancelled", whatever the text says.
TEST_F(CommandHostTest, ErrorAnswersCarryTheirKindACancelledDownloadIsCancelled) {
    HostProcess host({{"VEXLO_SESSION_STORE", "memory"}, {"VEXLO_RELEASE_PUBLIC_KEY", signer.public_key()}});
    EXPECT_EQ(host.call(1, "start_app", R"({"platform":"../x"})"),
              R"({"id":1,"error":"nome de aplicativo inválido: ../x","kind":"invalid_app_name"})");
    EXPECT_EQ(host.call(2, "cancel_install", R"({"platform":"vexlo-menu-android"})"),
              R"({"id":2,"error":"nenhuma instalação de vexlo-menu-android em andamento","kind":"failed"})");

    const std::string apk(1 << 20, 'x');
    HttpRoute stalls;
    stalls.body = apk;
    // The server stops after 64 KiB of the 1 MiB body, so the download cannot complete before the
    // cancel reaches it.
    stalls.stall_after_bytes = 64 * 1024;
    server.route("/big.apk", stalls);
    const Json request = {{"url", server.url("/big.apk")}, {"sha256", sha256_hex(apk)},
                          {"signature", signer.sign(apk)}, {"platform", "vexlo-menu-android"},
                          {"fileName", "big.apk"},         {"directory", downloads.path().string()}};
    host.send(Json{{"id", 3}, {"cmd", "download_artifact"}, {"args", {{"request", request}}}}.dump());
    // Cancelled once it runs: its first progress event says so.
    for (auto line = host.read_line(); line; line = host.read_line()) {
        // A cancel sent before the download is running could be answered like call 2 above, with
        // nothing to cancel.
        if (line->starts_with(R"({"event":"download-progress")")) break;
    }
    host.send(R"({"id":4,"cmd":"cancel_install","args":{"platform":"vexlo-menu-android"}})");
    std::vector<std::string> answers;
    // Further progress events may still arrive between the two answers and are skipped. If the
    // host goes quiet, the loop ends and the comparison below shows what is missing.
    while (answers.size() < 2) {
        auto line = host.read_line();
        if (!line) break;
        if (line->starts_with(R"({"id":)")) answers.push_back(*line);
    }
    // The two answers may come in either order; sorted as text, id 3 stands before id 4.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":3,"error":"cancelado pelo usuário","kind":"cancelled"})",
                                                 R"({"id":4,"ok":null})"}));
    EXPECT_EQ(host.finish(), 0);
}

// The page's update operations are answered by the host itself: it replaces
// the program VEXLO_UPDATE_TARGET_EXE names with the signed one.
TEST_F(CommandHostTest, UpdateOperationsReplaceTheNamedProgram) {
    TempDir folder("vexlo-host-update");
    const fs::path target = folder.path() / "vexlo-launcher";
    write_script(target, "echo antigo\n");
    const fs::path archive = folder.path() / "update.tar.gz";
    // Answers --version with the same 1.6.0 that the update announces, and its text differs from
    // the old script, so a replaced file can be told apart.
    const std::string fresh =
        "#!/bin/sh\n[ \"$*\" = --version ] && { echo 'vexlo-launcher 1.6.0'; exit 0; }\necho novo\n";
    make_tar_gz(archive, {{.name = "vexlo-launcher", .data = fresh}});
    // The archive is kept in memory and its file removed, so the host can get it from the server
    // alone. The signature covers these archive bytes, not the program inside.
    const std::string bytes = read_file(archive);
    fs::remove(archive);
    server.serve_bytes("/u.tar.gz", bytes);
    server.serve_bytes("/public/launcher/update/linux-x86_64/1.5.3",
                       Json{{"version", "1.6.0"},
                            {"url", server.url("/u.tar.gz")},
                            {"signature", base64_encode(signer.sign(bytes))}}
                           .dump());
    // Both the public key file and the update's signature are passed in base64, unlike the
    // download test, which hands them over as they are.
    HostProcess host({{"VEXLO_SESSION_STORE", "memory"},
                      {"VEXLO_CLOUD_BASE_URL", server.url("")},
                      {"VEXLO_UPDATE_PUBLIC_KEY", base64_encode(signer.public_key_file())},
                      {"VEXLO_UPDATE_TARGET_EXE", target.string()}});
    // The steps build on each other: check gives rid 1 for the update, download takes it and gives
    // rid 2 for the bytes, and install needs both.
    EXPECT_EQ(host.call(1, "plugin:updater|check"),
              R"({"id":1,"ok":{"rid":1,"version":"1.6.0","currentVersion":"1.5.3","body":null,"date":null}})");
    EXPECT_EQ(host.call(2, "plugin:updater|download", R"({"rid":1})"), R"({"id":2,"ok":{"rid":2}})");
    EXPECT_EQ(host.call(3, "plugin:updater|install", R"({"updateRid":1,"bytesRid":2})"), R"({"id":3,"ok":null})");
    EXPECT_EQ(read_file(target), fresh);
    EXPECT_EQ(host.finish(), 0);
}

// A line nesting arrays far deeper than any call never takes the host down.
// Arguments that deep read as none, as the page's would (the strict reader
// refuses them there); anything else that deep is refused with that reader's
// text, by its id wherever the id stands. The host then serves the next line.
TEST_F(CommandHostTest, DeeplyNestedLinesAreRefusedAndTheHostGoesOn) {
    HostProcess host(std::vector<std::pair<std::string, std::string>>{{"VEXLO_SESSION_STORE", "memory"}});
    // A depth of 3 gives [[[]]], so 100,000 levels make 200,000 characters.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The answer after its id, shared by the two log_line cases. Their arguments read as none, so
    // the command misses its line key, while runtime_target needs no arguments and still succeeds.
    const std::string no_line =
        R"("error":"invalid args `line` for command `log_line`: command log_line missing required key line","kind":"invalid_argument"})";
    // The column depends on where in the line the limit is reached, so it is matched as any
    // number.
    const std::regex refused(
        R"(\{"id":[0-9]+,"error":"recursion limit exceeded at line 1 column [0-9]+","kind":"invalid_argument"\})");
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> answer;  // none: refused with the reader's text; "": not answered
    };
    const std::vector<Case> cases{
        {"1,000 levels in the arguments", R"({"id":1,"cmd":"log_line","args":{"line":)" + nested(1000) + "}}",
         R"({"id":1,)" + no_line},
        {"100,000 levels in the arguments", R"({"id":2,"cmd":"log_line","args":{"line":)" + nested(100000) + "}}",
         R"({"id":2,)" + no_line},
        {"100,000 levels as the arguments of a command without any, the id after them",
         R"({"cmd":"runtime_target","args":)" + nested(100000) + R"(,"id":3})", R"({"id":3,"ok":"linux-x64"})"},
        {"100,000 levels beside the arguments", R"({"id":4,"cmd":"runtime_target","x":)" + nested(100000) + "}",
         std::nullopt},
        {"100,000 levels beside the arguments, the id after them",
         R"({"cmd":"runtime_target","x":)" + nested(100000) + R"(,"id":5})", std::nullopt},
        {"100,000 levels and no id", R"({"cmd":"runtime_target","x":)" + nested(100000) + "}", ""},
        {"100,000 levels never closed", R"({"id":6,"cmd":"runtime_target","args":)" + std::string(100000, '['), ""},
        {"100,000 levels at the top", nested(100000), ""},
    };
    // The follow-up calls use ids from 101 on, clear of the 1 to 6 in the table, so an answer to a
    // case cannot pass for one of theirs.
    int next = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.send(c.line);
        // An absent answer and a filled one both expect a line; an empty text expects none, so
        // nothing is read for it.
        if (!c.answer || !c.answer->empty()) {
            auto line = host.read_line();
            ASSERT_TRUE(line);
            if (c.answer) EXPECT_EQ(*line, *c.answer);
            else EXPECT_TRUE(std::regex_match(*line, refused)) << *line;
        }
        ++next;
        // For a case without an answer this is the proof that the host lives. It also shows that
        // brackets left open end with their line and do not swallow the next one.
        EXPECT_EQ(host.call(next, "runtime_target"), fmt::format(R"({{"id":{},"ok":"linux-x64"}})", next));
    }
    // A log_line call that ran would have left its message here.
    EXPECT_TRUE(launcher_log_messages(data.root()).empty()) << "no refused call ran";
    EXPECT_EQ(host.finish(), 0);
}

// A data folder another account made or linked first, where the base folder
// is shared, is refused at start: the host never runs what was planted in it.
TEST_F(CommandHostTest, ADataFolderThatIsNotThisUsersOwnIsRefused) {
    // Holds the mark outside the data folder under test, so looking for it does not depend on that
    // folder.
    TempDir scratch("vexlo-host-planted");
    const fs::path marker = scratch.path() / "ran";
    // What the other account plants: a connector that leaves a mark when run.
    auto plant = [&](const fs::path& root) {
        const fs::path program = root / "apps" / "vexlo-connect" / "Vexlo.Connect";
        fs::create_directories(program.parent_path());
        write_script(program, fmt::format("echo ran > '{}'\n", marker.string()));
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> squat;
        std::string want;
    };
    const std::vector<Case> cases{
        {"a link to another folder",
         [&](const fs::path& root) {
             const fs::path theirs = scratch.path() / "theirs";
             plant(theirs);
             // The link takes the root's own path, so nothing may exist there yet. The planted
             // program is already in the folder it points to.
             fs::create_directory_symlink(theirs, root);
         },
         "a pasta {} é um link simbólico"},
        {"a folder of another user, open to all",
         [&](const fs::path& root) {
             plant(root);
             // The iterator does not visit the root itself, which is why the root changes owner
             // separately below. lchown changes a link, not what it points to.
             for (const auto& e : fs::recursive_directory_iterator(root))
                 ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
             // Open to everyone, so it is the owner and not a lack of access that makes the host
             // refuse.
             fs::permissions(root, fs::perms::all);
         },
         "a pasta {} pertence a outro usuário"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder away needs root, so without it this case is reported as skipped and the
        // link case still counts.
        if (c.want.find("outro usuário") != std::string::npos && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a folder to another user\n";
            continue;
        }
        TempDataDir shared;
        c.squat(shared.root());
        HostProcess host(std::vector<std::pair<std::string, std::string>>{{"VEXLO_SESSION_STORE", "memory"}});
        // The pattern comes from the table at run time, and fmt::runtime is what lets fmt accept
        // it; its {} becomes the root's path.
        const std::string text = "erro de arquivo: " + fmt::format(fmt::runtime(c.want), shared.root().string());
        auto refusal = [&](int id) {
            Json answer = {{"id", id}, {"error", text}, {"kind", "failed"}};
            return answer.dump();
        };
        // This call would run the planted connector. The next one starts no app and gets the same
        // refusal, so it concerns the folder and not one command.
        EXPECT_EQ(host.call(1, "start_app", R"({"platform":"vexlo-connect"})"), refusal(1));
        EXPECT_EQ(host.call(2, "local_state"), refusal(2));
        EXPECT_EQ(host.finish(), 0);
        EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
        // The mark's path is shared by the cases, so one left behind would fail the next case as
        // well.
        fs::remove(marker);
    }
}

}  // namespace
}  // namespace vexlo::test
