#include "shell/navigation.hpp"

#include "shell/permissions.hpp"

namespace vexlo::shell {

NavigationVerdict decide_navigation(const NavigationRequest& request) {
    const CallOrigin origin{"", std::string(request.url), std::string(request.dev_origin)};
    // The page never gets a second window, not even of itself.
    if (is_local_page(origin)) return request.new_window ? NavigationVerdict::Refuse : NavigationVerdict::Show;
    // An empty frame inside the page shows nothing and runs no bridge (the
    // reporting library may take a clean fetch from one). In the main frame it
    // would blank the window: main_frame_may_stay sends that frame back.
    if (!request.new_window && (request.url == "about:blank" || request.url == "about:srcdoc"))
        return NavigationVerdict::Show;
    if ((request.new_window || request.link_clicked) && check_open_url(request.url))
        return NavigationVerdict::OpenOutside;
    return NavigationVerdict::Refuse;
}

bool main_frame_may_stay(std::string_view committed_url, std::string_view dev_origin) {
    return is_local_page(CallOrigin{"", std::string(committed_url), std::string(dev_origin)});
}

std::string address_for_log(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos) return "(endereço sem esquema)";
    std::string_view scheme = url.substr(0, colon);
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::string(scheme) + ":";
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return std::string(scheme) + "://" + std::string(authority);
}

}  // namespace vexlo::shell
