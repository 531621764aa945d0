/*
 * Counts holders per app id in a mutex-guarded map and keeps a separate atomic pause flag.
 * Entering raises a count and hands back a guard; the guard's release lowers it. Queries test only
 * whether an id is present, so no entry may stay at zero.
 */
#include "supervise/maintenance.hpp"

#include <fmt/format.h>

namespace vexlo::supervise {

MaintenanceGuard::MaintenanceGuard(std::string name, std::shared_ptr<BusyApps> busy_apps,
                                   std::shared_ptr<std::atomic<bool>> paused)
    : name_(std::move(name)), busy_apps_(std::move(busy_apps)), paused_(std::move(paused)) {}

MaintenanceGuard::~MaintenanceGuard() { release(); }

// Moving empties the source's busy_apps_, so its destructor releases nothing and the entry is
// given back once.
MaintenanceGuard::MaintenanceGuard(MaintenanceGuard&& other) noexcept
    : name_(std::move(other.name_)), busy_apps_(std::move(other.busy_apps_)), paused_(std::move(other.paused_)) {}

MaintenanceGuard& MaintenanceGuard::operator=(MaintenanceGuard&& other) noexcept {
    if (this != &other) {
        // Gives back the entry held so far; overwriting the members first would leave its count
        // raised for good.
        release();
        name_ = std::move(other.name_);
        busy_apps_ = std::move(other.busy_apps_);
        paused_ = std::move(other.paused_);
    }
    return *this;
}

void MaintenanceGuard::release() {
    if (!busy_apps_) return;  // moved from
    {
        std::lock_guard lk(busy_apps_->mu);
        auto it = busy_apps_->entries.find(name_);
        // With two holders the count goes 2 to 1 and the id stays; the next release reaches 0 and
        // erases it.
        if (it != busy_apps_->entries.end() && --it->second == 0) busy_apps_->entries.erase(it);
    }
    // Runs after the lock is gone, since dropping the last reference destroys the mutex too.
    busy_apps_.reset();
}

MaintenanceGuard maintenance_enter(const Maintenance& m, std::string_view name) {
    {
        std::lock_guard lk(m.busy_apps->mu);
        // A new id starts at 0 and becomes 1.
        ++m.busy_apps->entries[std::string(name)];
    }
    return MaintenanceGuard(std::string(name), m.busy_apps, m.paused);
}

core::Result<MaintenanceGuard> maintenance_enter_exclusive(const Maintenance& m, std::string_view name) {
    {
        std::lock_guard lk(m.busy_apps->mu);
        // Test and insert share one lock, so of two racing callers one is refused.
        auto [it, inserted] = m.busy_apps->entries.try_emplace(std::string(name), 1u);
        if (!inserted) return core::fail_with(fmt::format("já existe uma instalação de {} em andamento", name));
    }
    return MaintenanceGuard(std::string(name), m.busy_apps, m.paused);
}

bool maintenance_contains(const Maintenance& m, std::string_view name) {
    if (m.paused->load()) return true;
    std::lock_guard lk(m.busy_apps->mu);
    return m.busy_apps->entries.contains(name);
}

bool maintenance_holds(const Maintenance& m, std::string_view name) {
    std::lock_guard lk(m.busy_apps->mu);
    return m.busy_apps->entries.contains(name);
}

void maintenance_pause(const Maintenance& m) { m.paused->store(true); }

void maintenance_resume(const Maintenance& m) { m.paused->store(false); }

}  // namespace vexlo::supervise
