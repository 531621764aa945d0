/*
 * Checks when an automatic update of the connector may go ahead. The first test feeds gate_reason
 * a table of settings, versions and health readings. The fixture then drives
 * connect_update_decision, which reads the saved settings, probes health, pauses between readings
 * and logs its verdict; scripted probes and a recording pause replace the network and the clock.
 * The last two tests leave the probe empty, so the default one must find the connector's port by
 * itself, first on a test HTTP server and then on a spawned process.
 */
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "install/connect_update_gate.hpp"
#include "platform/child_process.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::core;

using R = HealthReading;
using G = GateReason;
using Opt = std::optional<std::string>;

TEST(GateReason, ChecksInOrderAndNeedsTwoFreeReadings) {
    struct Case {
        bool on, wanted;
        Opt installed, latest;
        std::vector<R> readings;
        GateReason reason;
    };
    const std::vector<Case> cases{
        {false, false, std::nullopt, std::nullopt, {R::NoAnswer}, G::AutoUpdateOff},
        {true, false, "1.0.0", "2.0.0", {}, G::ConnectNotWanted},
        {true, true, std::nullopt, "2.0.0", {}, G::ConnectNotInstalled},
        {true, true, "1.0.0", std::nullopt, {}, G::NoNewVersion},
        {true, true, "1.0.0", "1.5", {}, G::NoNewVersion},
        {true, true, "1.0.0", "1.5.0.1", {}, G::NoNewVersion},
        {true, true, "1.5.0", "1.5.0-rc.1", {}, G::NoNewVersion},
        {true, true, "1.5.0", "1.5.0", {R::Free, R::Free}, G::NoNewVersion},
        {true, true, "banana", "1.0.0", {}, G::Confirming},  // unreadable installed: an update counts as available
        {true, true, "1.4.9", "v1.5.0", {}, G::Confirming},
        {true, true, "1.4.9", "1.5.0", {R::Free}, G::Confirming},
        {true, true, "1.4.9", "1.5.0", {R::Busy}, G::ConnectBusy},
        {true, true, "1.4.9", "1.5.0", {R::Free, R::Busy}, G::ConnectBusy},
        {true, true, "1.4.9", "1.5.0", {R::NoAnswer}, G::NoHealthAnswer},
        {true, true, "1.4.9", "1.5.0", {R::Busy, R::NoAnswer}, G::NoHealthAnswer},
        {true, true, "1.4.9", "1.5.0", {R::Free, R::Free}, G::Apply},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(gate_reason(c.on, c.wanted, c.installed, c.latest, c.readings), c.reason);
    }
}

class ConnectUpdateGateTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    Paths paths{data.root()};
    std::vector<std::optional<Health>> answers;  // what successive probes find
    int probes = 0;
    std::vector<std::chrono::milliseconds> pauses;

    // The starting settings let the gate proceed: updates on and the connector wanted. A fatal
    // failure here keeps the test body from running.
    void SetUp() override { write_settings(false, {"vexlo-connect"}); }

    void write_settings(bool disabled, std::vector<std::string> running) {
        Settings s;
        s.disableConnectAutoUpdate = disabled;
        s.shouldBeRunning = std::move(running);
        ASSERT_TRUE(settings_save(s, paths));
    }

    // Past the end of answers a probe yields nullopt, which the gate reads as no answer. Neither
    // probes nor pauses is reset here: answers is indexed by probes, so a second call in the same
    // test must set probes to 0 first.
    ConnectUpdateDecision decide(Opt installed, Opt latest) {
        return connect_update_decision(
            paths, installed, latest,
            [this]() -> std::optional<Health> {
                const auto i = static_cast<std::size_t>(probes++);
                return i < answers.size() ? answers[i] : std::nullopt;
            },
            [this](std::chrono::milliseconds d) { pauses.push_back(d); });
    }

    // Returns the text after the last newline, ignoring a final one: "a\nb\n" gives "b". With a
    // single line rfind returns npos, and npos + 1 wraps to 0, so the whole text is returned; an
    // empty log gives an empty string.
    std::string last_log_line() {
        std::string log = test::read_file(paths.launcher_log_file());
        if (!log.empty() && log.back() == '\n') log.pop_back();
        return log.substr(log.rfind('\n') + 1);
    }
};

const Health kFree{"ok", "1.4.9", false};
const Health kBusy{"ok", "1.4.9", true};

TEST_F(ConnectUpdateGateTest, TwoFreeReadingsFiveSecondsApartApplyTheUpdate) {
    answers = {kFree, kFree};
    const auto d = decide("1.4.9", "v1.5.0");
    EXPECT_TRUE(d.aplicar);
    EXPECT_EQ(d.motivo, "versão nova e connect livre em duas leituras, atualizando");
    EXPECT_EQ(probes, 2);
    // One pause for two readings: it falls between them, with none after the last.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
    const auto line = last_log_line();
    EXPECT_NE(line.find(" auto-update vexlo-connect: instalada 1.4.9 / publicada v1.5.0 — versão nova e connect "
                        "livre em duas leituras, atualizando"),
              std::string::npos)
        << line;
}

TEST_F(ConnectUpdateGateTest, BusyOrSilentConnectorPostpones) {
    answers = {kBusy};
    auto d = decide("1.4.9", "1.5.0");
    EXPECT_FALSE(d.aplicar);
    EXPECT_EQ(d.motivo, "connect ocupado (imprimindo ou em cobrança), adiando");
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(pauses.empty());

    // The first call left probes at 1, so without this reset the second would start at answers[1].
    probes = 0;
    answers = {kFree, std::nullopt};
    d = decide("1.4.9", "1.5.0");
    EXPECT_FALSE(d.aplicar);
    EXPECT_EQ(d.motivo, "connect não respondeu ao /health, adiando");
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(ConnectUpdateGateTest, ReasonsThatNeedNoReadingTakeNone) {
    struct Case {
        bool disabled;
        std::vector<std::string> running;
        Opt installed, latest;
        std::string motivo;
        std::string log_tail;
    };
    const std::vector<Case> cases{
        {true,
         {"vexlo-connect"},
         "1.0.0",
         "9.0.0",
         "atualização automática desligada nas configurações",
         "instalada 1.0.0 / publicada 9.0.0 — atualização automática desligada nas configurações"},
        {false,
         {"vexlo-edge"},
         "1.0.0",
         "9.0.0",
         "connect não está marcado para ficar de pé",
         "instalada 1.0.0 / publicada 9.0.0 — connect não está marcado para ficar de pé"},
        {false,
         {"vexlo-connect"},
         std::nullopt,
         "9.0.0",
         "connect não está instalado",
         "instalada nenhuma / publicada 9.0.0 — connect não está instalado"},
        {false,
         {"vexlo-connect"},
         "1.0.0",
         std::nullopt,
         "sem versão nova",
         "instalada 1.0.0 / publicada nenhuma — sem versão nova"},
        {false,
         {"vexlo-connect"},
         "2.0.0",
         "1.5",
         "sem versão nova",
         "instalada 2.0.0 / publicada 1.5 — sem versão nova"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.motivo);
        write_settings(c.disabled, c.running);
        answers = {kFree, kFree};
        probes = 0;
        const auto d = decide(c.installed, c.latest);
        EXPECT_FALSE(d.aplicar);
        EXPECT_EQ(d.motivo, c.motivo);
        EXPECT_EQ(probes, 0);
        const auto line = last_log_line();
        EXPECT_NE(line.find("auto-update vexlo-connect: " + c.log_tail), std::string::npos) << line;
    }
    // The loop never clears pauses, so this covers all five rows.
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ConnectUpdateGateTest, UnreadableInstalledVersionGoesOnToTheReadings) {
    answers = {kFree, kFree};
    // Text that is no version cannot be compared; the gate treats the published one as new and
    // still demands both free readings.
    const auto d = decide("desconhecida", "1.0.0");
    EXPECT_TRUE(d.aplicar);
    EXPECT_EQ(probes, 2);
}

TEST_F(ConnectUpdateGateTest, DefaultProbeAsksTheConnectorsOwnHealthRoute) {
    test::HttpServer server;
    test::HttpRoute health;
    health.body = R"({"status":"ok","version":"1.4.9","busy":true})";
    health.content_type = "application/json";
    server.route("/health", health);
    // The default probe learns the port from this file, so it is written once the server has one.
    // The busy body then ends the decision after a single request.
    test::write_file(data.local_app_data() / "vexlo-connect/local-api.json",
                     "{\"port\":" + std::to_string(server.port()) + "}");
    const auto d = connect_update_decision(paths, "1.4.9", "1.5.0", {}, [](std::chrono::milliseconds) {});
    EXPECT_EQ(d.motivo, "connect ocupado (imprimindo ou em cobrança), adiando");
    EXPECT_EQ(server.request_count("/health"), 1);
}

// The connector as a real process: the fake app serving /health with the given body.
class RunningConnector {
public:
    // FAKE_APP_PORT_FILE names the file in which the child reports the port it got; the
    // constructor waits for that number and publishes it for the default probe. If the spawn
    // fails, pid_ stays 0 and nothing is published, which leaves stop() without work.
    RunningConnector(const fs::path& local_app_data, const std::string& health) {
        platform::SpawnRequest r;
        r.program = test::fake_app_program().string();
        r.env = {{"FAKE_APP_PORT", "any"},
                 {"FAKE_APP_PORT_FILE", (scratch_.path() / "port").string()},
                 {"FAKE_APP_HEALTH", health}};
        auto child = platform::spawn_child(r);
        if (!child) return;
        // Stored before the wait, so the destructor still kills the child when no port ever
        // arrives.
        pid_ = child->pid;
        if (auto port = test::wait_for_number_file(scratch_.path() / "port"))
            test::write_connect_local_api(local_app_data, static_cast<uint16_t>(*port));
    }
    ~RunningConnector() { stop(); }
    RunningConnector(const RunningConnector&) = delete;
    RunningConnector& operator=(const RunningConnector&) = delete;
    void stop() {
        if (pid_ <= 0) return;
        (void)platform::kill_child(pid_);
        (void)platform::wait_child(pid_);
        // Clearing the pid makes a second call a no-op: the destructor still runs after a stop
        // during the pause, when the number may already belong to another process.
        pid_ = 0;
    }

private:
    test::TempDir scratch_{"vexlo-gate"};
    int pid_ = 0;
};

TEST_F(ConnectUpdateGateTest, ReadsTheRunningConnectorsHealth) {
    const std::string idle = R"({"status":"ok","version":"1.4.9","busy":false})";
    const std::string busy = R"({"status":"ok","version":"1.4.9","busy":true})";
    struct Case {
        std::string health;
        bool stop_during_pause;
        std::string motivo;
        size_t pauses;
    };
    const std::vector<Case> cases{
        {idle, false, "versão nova e connect livre em duas leituras, atualizando", 1},
        {busy, false, "connect ocupado (imprimindo ou em cobrança), adiando", 0},
        {idle, true, "connect não respondeu ao /health, adiando", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.motivo);
        RunningConnector connector(data.local_app_data(), c.health);
        std::vector<std::chrono::milliseconds> slept;
        // The empty probe selects the default one. The pause callback returns at once instead of
        // sleeping and runs between the two readings, so stopping the process there makes the
        // first reading free and the second unanswered.
        const auto d = connect_update_decision(paths, "1.4.9", "1.5.0", {}, [&](std::chrono::milliseconds ms) {
            slept.push_back(ms);
            if (c.stop_during_pause) connector.stop();
        });
        EXPECT_EQ(d.motivo, c.motivo);
        // Of the three reasons only the one that applies the update contains this word, so the
        // text also yields the expected flag.
        EXPECT_EQ(d.aplicar, c.motivo.find("atualizando") != std::string::npos);
        EXPECT_EQ(slept.size(), c.pauses);
        for (auto ms : slept) EXPECT_EQ(ms, std::chrono::milliseconds(5000));
    }
}

}  // namespace
}  // namespace vexlo
