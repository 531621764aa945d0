// Which apps must be left alone right now: an install or repair is working on
// them, or the user stopped everything. One Maintenance is created at start-up
// and shared; every copy sees the same set and the same pause flag. The watchdog
// only reads it; installs enter their app through a guard that leaves on drop.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vexlo::supervise {

// The ids under maintenance, each with the number of guards that hold it, so a
// second holder of the same id keeps it busy until the last one lets go.
struct BusyApps {
    std::mutex mu;
    std::map<std::string, uint32_t, std::less<>> entries;
};

struct Maintenance {
    std::shared_ptr<BusyApps> busy_apps = std::make_shared<BusyApps>();
    // Once true (stop_all_apps), every app counts as under maintenance until the
    // process ends, unless the launcher's own update that asked for it failed.
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
};

// Holds one entry of its id in the set; releasing it removes that one entry.
class MaintenanceGuard {
public:
    MaintenanceGuard(std::string name, std::shared_ptr<BusyApps> busy_apps, std::shared_ptr<std::atomic<bool>> paused);
    ~MaintenanceGuard();
    MaintenanceGuard(MaintenanceGuard&& other) noexcept;
    MaintenanceGuard& operator=(MaintenanceGuard&& other) noexcept;
    MaintenanceGuard(const MaintenanceGuard&) = delete;
    MaintenanceGuard& operator=(const MaintenanceGuard&) = delete;

    const std::string& name() const { return name_; }

private:
    void release();
    std::string name_;
    std::shared_ptr<BusyApps> busy_apps_;
    std::shared_ptr<std::atomic<bool>> paused_;
};

// Adds one entry for the id; never fails.
[[nodiscard]] MaintenanceGuard maintenance_enter(const Maintenance& m, std::string_view name);

// For installs: enters the id only when nothing holds it yet, else refuses with
// "já existe uma instalação de {} em andamento", so two installs of one app or
// runtime never run at once.
[[nodiscard]] core::Result<MaintenanceGuard> maintenance_enter_exclusive(const Maintenance& m, std::string_view name);

// True while paused, or while any guard holds the id.
bool maintenance_contains(const Maintenance& m, std::string_view name);

// True while a guard holds the id (an install or update of it runs), whatever
// the pause: the user's own start and stop wait for the install, not for the pause.
bool maintenance_holds(const Maintenance& m, std::string_view name);

// Sets the pause flag (stop_all_apps).
void maintenance_pause(const Maintenance& m);
// Clears it again: only the launcher's own update does this, when it stopped
// every app to replace itself and then could not.
void maintenance_resume(const Maintenance& m);

}  // namespace vexlo::supervise
