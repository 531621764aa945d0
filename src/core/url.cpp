#include "core/url.hpp"

#include <algorithm>

namespace vexlo::core {

// The authority of a url: after the scheme separator, up to "/", "?", "#" or the end.
std::string_view authority_of(std::string_view after_scheme) {
    return after_scheme.substr(0, std::min(after_scheme.find_first_of("/?#"), after_scheme.size()));
}

// The authority without its port; a bracketed IPv6 host keeps its brackets.
std::string_view host_of(std::string_view authority) {
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    auto colon = authority.rfind(':');
    return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

bool is_loopback_http_url(std::string_view url) {
    constexpr std::string_view prefix = "http://";
    if (!url.starts_with(prefix) || url.size() <= prefix.size()) return false;
    const std::string_view authority = authority_of(url.substr(prefix.size()));
    if (authority.find('@') != std::string_view::npos) return false;
    const std::string_view host = host_of(authority);
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace vexlo::core
