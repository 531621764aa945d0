/*
 * Keeps installs and the launcher's update apart by two counts under one mutex: each begin
 * function looks at the other side's count and raises its own under the same lock, so two callers
 * cannot both pass. The ticket it returns lowers that count again when destroyed.
 */
#include "install/install_activity.hpp"

#include <utility>

namespace vexlo::install {

ActivityTicket::~ActivityTicket() {
    // A moved-from ticket holds no activity, so a count handed on is given back once.
    if (!activity_) return;
    std::lock_guard lk(activity_->mu);
    --((*activity_).*counter_);
}

ActivityTicket::ActivityTicket(ActivityTicket&& other) noexcept
    : activity_(std::exchange(other.activity_, nullptr)), counter_(other.counter_) {}

core::Result<ActivityTicket> begin_install_work(std::shared_ptr<InstallActivity> activity) {
    std::lock_guard lk(activity->mu);
    if (activity->update_steps > 0 || activity->program_replaced)
        return core::fail_with(std::string(kLauncherUpdatingText));
    ++activity->installs;
    return ActivityTicket(std::move(activity), &InstallActivity::installs);
}

core::Result<ActivityTicket> begin_update_step(std::shared_ptr<InstallActivity> activity) {
    std::lock_guard lk(activity->mu);
    if (activity->installs > 0) return core::fail_with(std::string(kInstallRunningText));
    ++activity->update_steps;
    return ActivityTicket(std::move(activity), &InstallActivity::update_steps);
}

void mark_program_replaced(InstallActivity& activity) {
    std::lock_guard lk(activity.mu);
    activity.program_replaced = true;
}

}  // namespace vexlo::install
