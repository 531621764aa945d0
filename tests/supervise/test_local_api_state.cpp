// The once-set local API state. Setting it is for the life of the process, so
// this program holds every test that needs it set (the tests run in order: the
// unset checks first; a repetition finds it set), among them the connector's
// start with the launcher's address and token.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "supervise/app_status.hpp"
#include "supervise/local_api_state.hpp"
#include "supervise/start.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

namespace fs = std::filesystem;

// The state published with this address and token stays for the whole process, so later tests and
// repetitions compare against the same two constants.
const std::string kUrl = "http://127.0.0.1:48123";
const std::string kToken(64, 'e');

// Counts the calls of the published on_ensure callback. It is atomic because eight threads make
// those calls at once.
std::atomic<int> g_ensured{0};

TEST(LocalApiState, IsAbsentBeforeTheApiStartsAndADroppedClaimCanBeTakenAgain) {
    if (local_api_state()) GTEST_SKIP() << "published by an earlier repetition: it lives as long as the process";
    {
        // The claim is held by this object and given up when the block ends, which is what lets
        // the claim after the block succeed.
        auto claim = claim_local_api_state();
        ASSERT_TRUE(claim);
        auto second = claim_local_api_state();
        ASSERT_FALSE(second) << "a start that claimed first keeps others out";
        EXPECT_EQ(second.error().text(), "a API local já foi iniciada");
        EXPECT_EQ(local_api_state(), nullptr) << "claimed is not published";
    }
    // The first start failed before publishing (e.g. local-api.json not written).
    auto again = claim_local_api_state();
    // This claim is dropped unpublished as well, at the end of the test, so the next test can
    // still set the state.
    EXPECT_TRUE(again);
}

TEST(LocalApiState, IsSetOnceAndEveryThreadSeesTheSameValue) {
    const LocalApiState* state = local_api_state();
    if (!state) {  // else published by an earlier repetition
        auto set = set_local_api_state(kUrl, kToken, "/tmp/connector",
                                       [](const std::string&, const std::string&) { ++g_ensured; });
        ASSERT_TRUE(set) << set.error().text();
        state = *set;
        EXPECT_TRUE(state->jobs.with([](DriverJobs& jobs) { return jobs.empty(); })) << "the table starts empty";
    }
    // The callback and its counter outlive a repetition, so the count may already stand at 8 here;
    // the check below uses the difference.
    const int ensured_before = g_ensured;
    // Compares pointers: callers share one object and do not get copies.
    EXPECT_EQ(local_api_state(), state);
    EXPECT_EQ(state->url, kUrl);
    EXPECT_EQ(state->token, kToken);
    EXPECT_EQ(state->drivers_root, fs::path("/tmp/connector"));

    auto second = set_local_api_state("http://127.0.0.1:1", "other", "/elsewhere", {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "a API local já foi iniciada");
    // Once the state is published, a claim is refused for good, unlike one that was dropped.
    EXPECT_FALSE(claim_local_api_state());
    EXPECT_EQ(local_api_state()->url, kUrl) << "the first state is untouched";

    // Readers and job-table users on several threads at once.
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int i = 0; i < 8; ++i) {
        // i is captured by value, since the loop changes it while the threads run; the rest is
        // shared by reference.
        threads.emplace_back([&, i] {
            const LocalApiState* s = local_api_state();
            if (s == state && s->token == kToken) ++same;
            for (int k = 0; k < 100; ++k) {
                std::string key = "pkg@1.0|target-" + std::to_string(i);
                // Two separate calls, so other threads can get in between them. All insert into
                // the same table, which would be a data race without the exclusive access that
                // with() gives. The last write of every thread is DriverJobFailed, which the final
                // check relies on.
                s->jobs.with([&](DriverJobs& jobs) { jobs[key] = std::chrono::steady_clock::now(); });
                s->jobs.with([&](DriverJobs& jobs) { jobs[key] = DriverJobFailed{}; });
            }
            s->on_ensure("pkg@1.0", "target");
        });
    }
    // The counters and the table are final only after all threads have been joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(same, 8);
    EXPECT_EQ(g_ensured - ensured_before, 8);
    state->jobs.with([](DriverJobs& jobs) {
        // Each thread used one key of its own, hence 8 entries; a repetition writes the same keys
        // again and the size stays 8.
        ASSERT_EQ(jobs.size(), 8u);
        for (const auto& [key, job] : jobs) EXPECT_TRUE(std::holds_alternative<DriverJobFailed>(job)) << key;
    });
}

TEST(LocalApiState, TheConnectorGetsTheApiAddressAndTokenOverItsEnvFile) {
    // Relies on the order of the tests: run alone through a filter, this one fails here.
    ASSERT_NE(local_api_state(), nullptr) << "set by the test before";
    test::TempDataDir data;
    Paths paths = *Paths::from_env();
    // The fake connector writes the variables named here to its log as "env NAME=value", which
    // shows what the process really received.
    test::install_fake_connect(data.root(),
                               {{"FAKE_APP_PRINT_ENV", "EDGE_URL,VEXLO_LAUNCHER_URL,VEXLO_LAUNCHER_TOKEN"}});
    test::write_file(paths.env_file("vexlo-connect"),
                     "VEXLO_LAUNCHER_TOKEN=stale-token\nVEXLO_LAUNCHER_URL=http://old\nEDGE_URL=http://edge\n");

    auto plan = build_launch_plan(paths, "vexlo-connect");
    ASSERT_TRUE(plan) << plan.error().text();
    // EDGE_URL comes through from the env file, while the stale token and old address in it give
    // way to the published ones.
    EXPECT_EQ(plan->env,
              (EnvMap{{"EDGE_URL", "http://edge"}, {"VEXLO_LAUNCHER_TOKEN", kToken}, {"VEXLO_LAUNCHER_URL", kUrl}}));

    auto started = start_app_process(paths, "vexlo-connect");
    ASSERT_TRUE(started) << started.error().text();
    // The token is the last name in the list given to the fake app, so its line is the one to wait
    // for before reading the others.
    ASSERT_TRUE(test::wait_until([&] {
        return test::read_file(paths.app_log("vexlo-connect")).find("env VEXLO_LAUNCHER_TOKEN") != std::string::npos;
    }));
    std::string log = test::read_file(paths.app_log("vexlo-connect"));
    EXPECT_NE(log.find("env EDGE_URL=http://edge\n"), std::string::npos) << log;
    EXPECT_NE(log.find("env VEXLO_LAUNCHER_URL=" + kUrl + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("env VEXLO_LAUNCHER_TOKEN=" + kToken + "\n"), std::string::npos) << log;

    // Node apps get nothing added, the API's values included.
    test::install_fake_node_runtime(data.root());
    test::install_fake_node_app(data.root(), "vexlo-edge");
    // Only the plan is built here; the Node app is not started.
    auto node = build_launch_plan(paths, "vexlo-edge");
    ASSERT_TRUE(node) << node.error().text();
    EXPECT_TRUE(node->env.empty());
    // There is no fixture to do this, so the connector is stopped here, while its record in the
    // data folder still exists.
    test::kill_recorded_apps(data.root());
}

}  // namespace
}  // namespace vexlo
