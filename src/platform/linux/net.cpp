/*
 * Finds the local IPv4 address the system would use to reach a given host and port, by asking the
 * routing table through a UDP socket.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

namespace vexlo::platform {

namespace {

// Closes the socket on every path out.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// probe must be a numeric IPv4 address, a colon and a port; host names are not resolved. Failures
// give nullopt.
std::optional<std::string> local_ipv4_toward(std::string_view probe) {
    size_t colon = probe.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(probe.substr(0, colon));
    std::string_view port_text = probe.substr(colon + 1);
    uint16_t port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text must be a number up to 65535, so 80x and 70000 are both refused.
    if (ec != std::errc() || p != port_text.data() + port_text.size()) return std::nullopt;

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &dest.sin_addr) != 1) return std::nullopt;

    FdCloser s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = 0;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    // Connecting a UDP socket sends no packet; it only fixes the route and with it the local
    // address, which getsockname then reads.
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    char buf[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace vexlo::platform
