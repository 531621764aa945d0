// Addresses the launcher judges before it talks to them: a health check or an
// update is taken over plain http only from this machine itself. Lexical only:
// nothing here resolves a name.
#pragma once

#include <string_view>

namespace vexlo::core {

// The authority of a url: after the scheme separator, up to "/", "?", "#" or the end.
std::string_view authority_of(std::string_view after_scheme);

// The authority without its port; a bracketed IPv6 host keeps its brackets.
std::string_view host_of(std::string_view authority);

// Plain http to 127.0.0.1, localhost or [::1] only (no user information).
bool is_loopback_http_url(std::string_view url);

}  // namespace vexlo::core
