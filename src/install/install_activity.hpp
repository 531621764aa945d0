// Installs and the launcher's own update must never overlap. The update ends by
// replacing the program and restarting it, which would cut an app install, a
// runtime install, an artifact download or a driver install halfway: no
// outcome, a partial file in downloads/. One InstallActivity is registered on
// the application handle at start-up; every such work holds an install ticket
// for its whole run and every step of the update (download, install) holds an
// update ticket. Whoever comes second is refused, and once the program file
// has been replaced no install starts until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vexlo::install {

struct InstallActivity {
    std::mutex mu;
    uint32_t installs = 0;      // install, download and driver works under way
    uint32_t update_steps = 0;  // steps of the launcher's own update under way
    bool program_replaced = false;
};

// Refusals, kind failed; they reach the user as they stand.
inline constexpr std::string_view kLauncherUpdatingText =
    "o launcher está se atualizando; instale depois que ele reabrir";
inline constexpr std::string_view kInstallRunningText =
    "há uma instalação em andamento; atualize o launcher quando ela terminar";

// Holds one count in the activity; letting go of it gives the count back.
class ActivityTicket {
public:
    ActivityTicket(std::shared_ptr<InstallActivity> activity, uint32_t InstallActivity::*counter)
        : activity_(std::move(activity)), counter_(counter) {}
    ~ActivityTicket();
    ActivityTicket(ActivityTicket&& other) noexcept;
    ActivityTicket& operator=(ActivityTicket&&) = delete;
    ActivityTicket(const ActivityTicket&) = delete;
    ActivityTicket& operator=(const ActivityTicket&) = delete;

private:
    std::shared_ptr<InstallActivity> activity_;
    uint32_t InstallActivity::*counter_;
};

// For an install or download: refused with kLauncherUpdatingText while a step
// of the launcher's update runs or after the program was replaced.
[[nodiscard]] core::Result<ActivityTicket> begin_install_work(std::shared_ptr<InstallActivity> activity);

// For a step of the launcher's update: refused with kInstallRunningText while
// any install or download runs.
[[nodiscard]] core::Result<ActivityTicket> begin_update_step(std::shared_ptr<InstallActivity> activity);

// The program file now holds the new version: only the restart is left, and
// an install started before it would be cut by it.
void mark_program_replaced(InstallActivity& activity);

}  // namespace vexlo::install
