// Who the launcher is: the one source of its name, version and identifier for
// the single-instance name, the autostart entry, crash reports and its own
// update, and the address of the cloud service it answers to.
#pragma once

#include <string_view>

namespace vexlo::core {

inline constexpr std::string_view kProductName = "Vexlo Launcher";
inline constexpr std::string_view kAppVersion = "1.5.3";
inline constexpr std::string_view kAppIdentifier = "com.qarnelix.launcher";
inline constexpr std::string_view kPackageName = "vexlo-launcher";
inline constexpr std::string_view kAppAuthors = "vexlo";
inline constexpr std::string_view kAppDescription = "Instala, atualiza e repara os aplicativos vexlo da sua loja";

// The maker's cloud service: releases, the launcher's updates, crash reports.
inline constexpr std::string_view kDefaultCloudBaseUrl = "https://api.vexlo.com.br";

}  // namespace vexlo::core
