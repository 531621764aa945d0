/*
 * Hands the handle one default-constructed object per settings type; consumers ask for a setting
 * by its type, so two settings cannot share one, and a new one needs its own line here.
 */
#include "install/launcher_settings.hpp"

#include <memory>

#include "install/download.hpp"
#include "install/install_context.hpp"
#include "supervise/app_status.hpp"
#include "supervise/housekeeping.hpp"
#include "supervise/stop.hpp"

namespace vexlo::install {

void register_settings(const core::AppHandle& app) {
    app.manage(std::make_shared<DownloadTimings>());
    app.manage(std::make_shared<ReleaseKey>());
    app.manage(std::make_shared<ServiceStepTimings>());
    app.manage(std::make_shared<supervise::StopTimings>());
    app.manage(std::make_shared<supervise::LanProbe>());
    app.manage(std::make_shared<supervise::DesktopOpener>());
}

}  // namespace vexlo::install
