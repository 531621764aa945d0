/*
 * Holds the launcher's UI records to the exact compact JSON they turn into, key names and key
 * order included. The first four tests fill records in memory, serialize them and compare the
 * whole string, so adding, renaming or moving a key breaks them. An absent optional has to come
 * out as null, not as a missing key. The last two tests check how records are built: an installed
 * app from its marker, and the runtime list from the table and the markers on disk.
 */
#include <gtest/gtest.h>

#include "core/markers.hpp"
#include "core/runtime_table.hpp"
#include "core/ui_records.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

TEST(UiRecords, LocalStateWithNothingChosenOrInstalled) {
    LocalState s;
    s.machineId = "0a1b";
    // The fields are filled by position: os, osVersion, arch, cpuCores, memoryMb, diskFreeMb.
    // Swapping two of the same type still compiles and shows up only in the string below.
    s.specs = MachineSpecs{"linux", std::nullopt, "x86_64", std::nullopt, std::nullopt, std::nullopt};
    s.runtimes = {{"vexlo-postgres", std::nullopt}, {"vexlo-node", std::nullopt}};
    EXPECT_EQ(local_state_to_json(s),
              "{\"machineId\":\"0a1b\",\"customerCompanyBranchId\":null,"
              "\"specs\":{\"os\":\"linux\",\"osVersion\":null,\"arch\":\"x86_64\",\"cpuCores\":null,"
              "\"memoryMb\":null,\"diskFreeMb\":null},"
              "\"installed\":[],"
              "\"runtimes\":[{\"platform\":\"vexlo-postgres\",\"version\":null},"
              "{\"platform\":\"vexlo-node\",\"version\":null}]}");
}

TEST(UiRecords, LocalStateWithAppsAndRuntimes) {
    LocalState s;
    s.machineId = "m";
    s.customerCompanyBranchId = "branch-7";
    // 4294967296000 is 1000 times 2^32, so a disk size squeezed into 32 bits would print as 0.
    s.specs = MachineSpecs{"linux", "Debian GNU/Linux 12 (bookworm)", "x86_64", 8u, 15872u, 4294967296000ull};
    // The three rows vary which optionals are filled: all of them, a running process without a url
    // or install time, and an app that is not running at all. They must also keep this order in
    // the output.
    s.installed = {
        {"vexlo-edge", "1.5.3", "rel-1", "2026-01-02T03:04:05+00:00",
         RunningProcess{4242, "2026-01-02T03:05:00.125+00:00", "http://192.168.0.7:8080"}},
        {"vexlo-menu", "0.9.0", std::nullopt, std::nullopt,
         RunningProcess{7, "2026-01-02T03:05:00+00:00", std::nullopt}},
        {"vexlo-connect", "2.0.0", std::nullopt, "2026-01-02T03:04:05+00:00", std::nullopt},
    };
    s.runtimes = {{"vexlo-postgres", "17.2.0"}, {"vexlo-node", std::nullopt}};
    EXPECT_EQ(local_state_to_json(s),
              "{\"machineId\":\"m\",\"customerCompanyBranchId\":\"branch-7\","
              "\"specs\":{\"os\":\"linux\",\"osVersion\":\"Debian GNU/Linux 12 (bookworm)\",\"arch\":\"x86_64\","
              "\"cpuCores\":8,\"memoryMb\":15872,\"diskFreeMb\":4294967296000},"
              "\"installed\":["
              "{\"platform\":\"vexlo-edge\",\"version\":\"1.5.3\",\"releaseId\":\"rel-1\","
              "\"installedAt\":\"2026-01-02T03:04:05+00:00\",\"running\":{\"pid\":4242,"
              "\"startedAt\":\"2026-01-02T03:05:00.125+00:00\",\"url\":\"http://192.168.0.7:8080\"}},"
              "{\"platform\":\"vexlo-menu\",\"version\":\"0.9.0\",\"releaseId\":null,\"installedAt\":null,"
              "\"running\":{\"pid\":7,\"startedAt\":\"2026-01-02T03:05:00+00:00\",\"url\":null}},"
              "{\"platform\":\"vexlo-connect\",\"version\":\"2.0.0\",\"releaseId\":null,"
              "\"installedAt\":\"2026-01-02T03:04:05+00:00\",\"running\":null}],"
              "\"runtimes\":[{\"platform\":\"vexlo-postgres\",\"version\":\"17.2.0\"},"
              "{\"platform\":\"vexlo-node\",\"version\":null}]}");
}

TEST(UiRecords, AdbStatus) {
    EXPECT_EQ(adb_status_to_json(AdbStatus{}), "{\"adbPath\":null,\"bundled\":false,\"devices\":[]}");
    // The second serial carries a double quote, which has to be escaped in the JSON. The model is
    // written as given, underscore included.
    AdbStatus s{"/opt/vexlo/adb",
                true,
                {{"emulator-5554", "device", "Pixel_7"}, {"R58M\"x", "unauthorized", std::nullopt}}};
    EXPECT_EQ(adb_status_to_json(s), "{\"adbPath\":\"/opt/vexlo/adb\",\"bundled\":true,\"devices\":["
                                     "{\"serial\":\"emulator-5554\",\"state\":\"device\",\"model\":\"Pixel_7\"},"
                                     "{\"serial\":\"R58M\\\"x\",\"state\":\"unauthorized\",\"model\":null}]}");
}

TEST(UiRecords, DownloadRecordsAndGateDecision) {
    EXPECT_EQ(downloaded_artifact_to_json({"/home/u/Downloads/app (1).apk", "app (1).apk", true}),
              "{\"path\":\"/home/u/Downloads/app (1).apk\",\"fileName\":\"app (1).apk\",\"signed\":true}");
    EXPECT_EQ(downloaded_artifact_to_json({"/d/a.zip", "a.zip", false}),
              "{\"path\":\"/d/a.zip\",\"fileName\":\"a.zip\",\"signed\":false}");
    EXPECT_EQ(download_progress_to_json({"vexlo-edge", 1024, std::nullopt}),
              "{\"platform\":\"vexlo-edge\",\"downloaded\":1024,\"total\":null}");
    // 2^64-1 has to survive to the last digit: a signed 64-bit number would print -1 and a double
    // would round it.
    EXPECT_EQ(download_progress_to_json({"vexlo-node", 18446744073709551615ull, 18446744073709551615ull}),
              "{\"platform\":\"vexlo-node\",\"downloaded\":18446744073709551615,\"total\":18446744073709551615}");
    EXPECT_EQ(connect_update_decision_to_json({true, "ok"}), "{\"aplicar\":true,\"motivo\":\"ok\"}");
    EXPECT_EQ(connect_update_decision_to_json({false, "sem versão instalada"}),
              "{\"aplicar\":false,\"motivo\":\"sem versão instalada\"}");
}

TEST(UiRecords, InstalledAppComesFromTheMarkerWithoutRunning) {
    // A marker knows nothing of processes, so running stays null until something else fills it in.
    InstalledApp a = installed_app_from_marker({"vexlo-y", "3.1.0", std::nullopt, "2026-01-02T03:04:05+00:00"});
    EXPECT_EQ(to_compact(Json(a)), "{\"platform\":\"vexlo-y\",\"version\":\"3.1.0\",\"releaseId\":null,"
                                   "\"installedAt\":\"2026-01-02T03:04:05+00:00\",\"running\":null}");
}

TEST(UiRecords, RuntimeStatusesFollowTheTableAndTheMarkers) {
    test::TempDataDir data;
    auto paths = Paths::from_env();
    ASSERT_TRUE(paths);
    // With no marker written, both runtimes are still listed, in table order, with a null version.
    EXPECT_EQ(to_compact(Json(runtime_statuses(*paths))),
              "[{\"platform\":\"vexlo-postgres\",\"version\":null},{\"platform\":\"vexlo-node\",\"version\":null}]");

    auto node = runtime_dir(*paths, node_runtime());
    std::filesystem::create_directories(node);
    ASSERT_TRUE(write_runtime_marker(node, {"22.1.0", "linux-x64", "r", "2026-01-02T03:04:05+00:00"}));
    // This marker has a number where the version text belongs and lacks the other fields. It gives
    // a null version for its own row and leaves the node row intact.
    test::write_file(runtime_dir(*paths, postgres_runtime()) / ".vexlo-runtime.json", "{\"version\":17}");
    EXPECT_EQ(
        to_compact(Json(runtime_statuses(*paths))),
        "[{\"platform\":\"vexlo-postgres\",\"version\":null},{\"platform\":\"vexlo-node\",\"version\":\"22.1.0\"}]");
}

}  // namespace
}  // namespace vexlo
