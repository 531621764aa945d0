#include "platform/proc.hpp"

#include "platform/child_process.hpp"
#include "platform/file.hpp"
#include "platform/thread.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vexlo::platform {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

template <class T>
bool parse_number(std::string_view s, T& out, int base = 10) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

std::optional<ProcessStat> parse_stat(const std::string& text) {
    // The command name sits in parentheses and may itself hold blanks and
    // parentheses, so the fields are counted from the last ")".
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> f;
    std::string tok;
    while (rest >> tok) f.push_back(tok);
    // f[0] is field 3 (state); starttime is field 22.
    if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
    ProcessStat st;
    st.state = f[0][0];
    if (!parse_number(f[1], st.ppid) || !parse_number(f[2], st.pgrp) || !parse_number(f[3], st.session) ||
        !parse_number(f[19], st.start_ticks))
        return std::nullopt;
    return st;
}

long clock_ticks_per_second() {
    static const long hz = [] {
        long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100L;
    }();
    return hz;
}

// Seconds since boot (the clock that process start times count in).
std::optional<double> uptime_seconds() {
    auto text = read_small_file("/proc/uptime");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    double up = 0;
    if (!(in >> up)) return std::nullopt;
    return up;
}

std::vector<uint32_t> all_pids() {
    std::vector<uint32_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (dirent* e = ::readdir(d)) {
        uint32_t pid = 0;
        if (parse_number(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(d);
    return pids;
}

std::set<uint64_t> socket_inodes(uint32_t pid) {
    std::set<uint64_t> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return inodes;
    char target[256];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string link = dir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string_view t(target, static_cast<size_t>(n));
        // "socket:[12345]"
        if (t.starts_with("socket:[") && t.ends_with("]")) {
            uint64_t inode = 0;
            if (parse_number(t.substr(8, t.size() - 9), inode)) inodes.insert(inode);
        }
    }
    ::closedir(d);
    return inodes;
}

// A listening TCP socket, as far as the lookups need it.
struct TcpListener {
    uint16_t port = 0;
    bool reaches_ipv4_loopback = false;  // bound to 127.0.0.1 or to any address
    uint64_t inode = 0;
};

// Whether a listener bound to this address (its bytes in order, 4 or 16)
// takes connections to 127.0.0.1.
bool reaches_ipv4_loopback(const unsigned char* bytes, bool ipv6) {
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const unsigned char any[4] = {0, 0, 0, 0};
    if (!ipv6) return std::memcmp(bytes, loopback, 4) == 0 || std::memcmp(bytes, any, 4) == 0;
    // "::" takes IPv4 connections too unless the socket is IPv6-only, which
    // the table does not tell: counted as reachable, so it must be pid's as well.
    const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const unsigned char unspecified[16] = {};
    return std::memcmp(bytes, unspecified, 16) == 0 ||
           (std::memcmp(bytes, mapped_prefix, 12) == 0 &&
            (std::memcmp(bytes + 12, loopback, 4) == 0 || std::memcmp(bytes + 12, any, 4) == 0));
}

// "<address words in hex>:<PORT>" as the tables write a local or remote address.
std::string fmt_address_port(std::string_view address_hex, uint16_t port) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(port));
    return std::string(address_hex) + ":" + buf;
}

// A line of /proc/net/tcp or tcp6, when its socket listens. The local address
// column is hex of the address words as the kernel holds them (network byte
// order read as native 32-bit words), then ":" and the port.
std::optional<TcpListener> parse_listener_line(const std::string& line, bool ipv6) {
    std::istringstream cols(line);
    std::vector<std::string> c;
    std::string tok;
    while (cols >> tok) c.push_back(tok);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (c.size() < 10) return std::nullopt;
    if (c[3] != "0A") return std::nullopt;  // not TCP_LISTEN
    TcpListener e;
    if (!parse_number(c[9], e.inode)) return std::nullopt;
    const size_t colon = c[1].rfind(':');
    if (colon == std::string::npos || !parse_number(std::string_view(c[1]).substr(colon + 1), e.port, 16))
        return std::nullopt;
    const std::string_view address = std::string_view(c[1]).substr(0, colon);
    const size_t words = ipv6 ? 4 : 1;
    if (address.size() != words * 8) return e;
    uint32_t w[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < words; ++i)
        if (!parse_number(address.substr(i * 8, 8), w[i], 16)) return e;
    // Back to the address's bytes in order.
    unsigned char bytes[16] = {};
    std::memcpy(bytes, w, words * 4);
    e.reaches_ipv4_loopback = reaches_ipv4_loopback(bytes, ipv6);
    return e;
}

// The listening TCP sockets of one address family, asked of the kernel's
// socket diagnostics (as `ss -l` does): it filters by state itself, so the
// answer holds the listeners only, however many connections the machine has.
// Nothing when the system refuses the request.
std::optional<std::vector<TcpListener>> listeners_of_family(int diag, int family) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = static_cast<uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1U << TCP_LISTEN;
    if (::send(diag, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return std::nullopt;

    std::vector<TcpListener> entries;
    alignas(nlmsghdr) char buffer[32 * 1024];
    for (;;) {
        ssize_t got = ::recv(diag, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        auto left = static_cast<unsigned int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return entries;
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            TcpListener e;
            e.port = ntohs(m->id.idiag_sport);
            e.inode = m->idiag_inode;
            unsigned char bytes[16] = {};
            std::memcpy(bytes, m->id.idiag_src, sizeof bytes);  // network order: the address's bytes in order
            e.reaches_ipv4_loopback = reaches_ipv4_loopback(bytes, family == AF_INET6);
            entries.push_back(e);
        }
    }
}

std::optional<std::vector<TcpListener>> listeners_from_diag() {
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) return std::nullopt;
    auto all = listeners_of_family(diag.get(), AF_INET);
    auto v6 = all ? listeners_of_family(diag.get(), AF_INET6) : std::nullopt;
    if (!v6) return std::nullopt;
    all->insert(all->end(), v6->begin(), v6->end());
    return all;
}

// The listening TCP sockets, IPv4 then IPv6. Read from the kernel's socket
// diagnostics; /proc/net/tcp and tcp6 only where those are refused: the
// tables list every connection, and after a burst of short connections (tens
// of thousands waiting out their close) reading them took 200 ms, which every
// start and every health-check attempt of an update paid for.
std::vector<TcpListener> tcp_listeners() {
    if (auto diag = listeners_from_diag()) return *diag;
    std::vector<TcpListener> entries;
    for (auto [table, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        auto text = read_small_file(table);
        if (!text) continue;
        std::istringstream in(*text);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line))
            if (auto e = parse_listener_line(line, ipv6)) entries.push_back(*e);
    }
    return entries;
}

int signal_number(StopSignal s) { return s == StopSignal::kill ? SIGKILL : SIGTERM; }

// One TCP socket as the exact lookup finds it.
struct TcpSocketSeen {
    bool listening = false;
    uint64_t inode = 0;
};

// The socket whose own address is 127.0.0.1:local_port and whose peer is
// 127.0.0.1:remote_port, asked of the socket diagnostics by that exact pair
// (no dump of the table). An IPv6 socket that took the connection through a
// mapped address is found by the same IPv4 question. Nothing when there is
// no such socket; the system's refusal is told apart, so the tables are read instead.
std::optional<std::optional<TcpSocketSeen>> socket_by_diag(uint16_t local_port, uint16_t remote_port) {
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(local_port);
    request.body.id.idiag_dport = htons(remote_port);
    request.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    request.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(diag.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return std::nullopt;

    // The answer is one message: the socket, or an error.
    alignas(nlmsghdr) char buffer[8 * 1024];
    ssize_t got = 0;
    do {
        got = ::recv(diag.get(), buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    auto left = static_cast<unsigned int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // No such socket is an answer; anything else is a refusal.
            if (e->error == -ENOENT) return std::optional<TcpSocketSeen>();
            return std::nullopt;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Where no connection matches, the lookup falls back to a listener of the port.
        TcpSocketSeen seen{.listening = m->idiag_state == TCP_LISTEN || ntohs(m->id.idiag_dport) != remote_port,
                           .inode = m->idiag_inode};
        return std::optional<TcpSocketSeen>(seen);
    }
    return std::nullopt;
}

// The same from /proc/net/tcp and tcp6 (an IPv6 socket that took the
// connection shows its addresses mapped).
std::optional<TcpSocketSeen> socket_by_table(uint16_t local_port, uint16_t remote_port) {
    const std::string v4_local = fmt_address_port("0100007F", local_port);
    const std::string v4_remote = fmt_address_port("0100007F", remote_port);
    const std::string v6_local = fmt_address_port("0000000000000000FFFF00000100007F", local_port);
    const std::string v6_remote = fmt_address_port("0000000000000000FFFF00000100007F", remote_port);
    for (auto [table, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        auto text = read_small_file(table);
        if (!text) continue;
        std::istringstream in(*text);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream cols(line);
            std::vector<std::string> c;
            std::string tok;
            while (cols >> tok) c.push_back(tok);
            if (c.size() < 10) continue;
            if (c[1] != (ipv6 ? v6_local : v4_local) || c[2] != (ipv6 ? v6_remote : v4_remote)) continue;
            TcpSocketSeen seen;
            seen.listening = c[3] == "0A";
            if (!parse_number(c[9], seen.inode)) continue;
            return seen;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessStat> read_process_stat(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    return parse_stat(*text);
}

bool process_running(uint32_t pid) {
    auto st = read_process_stat(pid);
    return st && st->state != 'Z' && st->state != 'X' && st->state != 'x';
}

std::optional<std::chrono::system_clock::time_point> process_start_time(uint32_t pid) {
    auto st = read_process_stat(pid);
    auto up = uptime_seconds();
    if (!st || !up) return std::nullopt;
    auto now = std::chrono::system_clock::now();
    double started_after_boot = static_cast<double>(st->start_ticks) / static_cast<double>(clock_ticks_per_second());
    auto age = std::chrono::duration<double>(*up - started_after_boot);
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
}

std::optional<std::string> boot_id() {
    auto text = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return std::move(*text);
}

std::optional<ProcessIdentity> process_identity(uint32_t pid) {
    auto boot = boot_id();
    auto st = read_process_stat(pid);
    if (!boot || !st || st->state == 'Z' || st->state == 'X' || st->state == 'x') return std::nullopt;
    return ProcessIdentity{st->start_ticks, std::move(*boot)};
}

bool process_has_identity(uint32_t pid, const ProcessIdentity& identity) {
    auto now = process_identity(pid);
    return now && now->start_ticks == identity.start_ticks && now->boot_id == identity.boot_id;
}

std::vector<uint16_t> listening_ports(uint32_t pid) {
    std::vector<uint16_t> ports;
    if (pid == 0) return ports;
    auto inodes = socket_inodes(pid);
    if (inodes.empty()) return ports;
    for (const TcpListener& e : tcp_listeners())
        if (inodes.contains(e.inode)) ports.push_back(e.port);
    return ports;
}

bool loopback_port_served_only_by(uint32_t pid, uint16_t port) {
    if (pid == 0 || port == 0) return false;
    const auto inodes = socket_inodes(pid);
    bool served = false;
    for (const TcpListener& e : tcp_listeners()) {
        if (e.port != port || !e.reaches_ipv4_loopback) continue;
        if (!inodes.contains(e.inode)) return false;
        served = true;
    }
    return served;
}

ConnectionServer loopback_connection_server(uint32_t pid, uint16_t client_port, uint16_t server_port) {
    if (pid == 0 || client_port == 0 || server_port == 0) return ConnectionServer::unknown;
    std::optional<TcpSocketSeen> seen;
    if (auto diag = socket_by_diag(server_port, client_port)) seen = *diag;
    else seen = socket_by_table(server_port, client_port);
    if (!seen || seen->listening) return ConnectionServer::unknown;
    // A connection the server has not accepted yet has no socket file, so no inode.
    if (seen->inode == 0) return ConnectionServer::not_accepted;
    return socket_inodes(pid).contains(seen->inode) ? ConnectionServer::of_pid : ConnectionServer::elsewhere;
}

std::optional<uint32_t> process_using_folder(const std::filesystem::path& folder, FolderUse use) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec) return std::nullopt;
    std::string prefix = real.string();
    if (!prefix.ends_with('/')) prefix += '/';
    // A file or folder unlinked since keeps its old path with this mark: it
    // still ties the process to the folder it was in (also a folder deleted
    // whole and made again by the same name).
    constexpr std::string_view kDeleted = " (deleted)";
    auto inside = [&](std::string_view path) {
        if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
        if (path.size() + 1 == prefix.size() && prefix.starts_with(path)) return true;
        return path.starts_with(prefix);
    };
    // Whether one process is tied to the folder; each thread has its own buffer.
    auto tied_to = [&](uint32_t pid, std::string& target) {
        auto link_inside = [&](const std::string& link) {
            const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
            return inside(std::string_view(target.data(), static_cast<size_t>(n)));
        };
        // Descriptors: open files and folders, inherited ones too.
        auto holds_inside = [&](const std::string& proc) {
            const std::string dir = proc + "/fd";
            DIR* d = ::opendir(dir.c_str());
            if (!d) return false;
            bool found = false;
            while (!found) {
                dirent* e = ::readdir(d);
                if (!e) break;
                if (e->d_name[0] == '.') continue;
                found = link_inside(dir + "/" + e->d_name);
            }
            ::closedir(d);
            return found;
        };
        // Mapped files, which stay in use after their descriptor was closed. The
        // path is the last column, from the first "/" (it may hold blanks).
        auto maps_inside = [&](const std::string& proc) {
            auto text = read_small_file(proc + "/maps");
            if (!text) return false;
            std::string_view rest(*text);
            while (!rest.empty()) {
                const size_t eol = rest.find('\n');
                std::string_view line = rest.substr(0, eol);
                rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
                const size_t slash = line.find('/');
                if (slash != std::string_view::npos && inside(line.substr(slash))) return true;
            }
            return false;
        };
        const std::string proc = "/proc/" + std::to_string(pid);
        bool tied = link_inside(proc + "/exe");
        if (!tied && use == FolderUse::program_or_working_dir)
            tied = link_inside(proc + "/cwd") || holds_inside(proc) || maps_inside(proc);
        return tied;
    };
    // Reading every process's descriptors and maps is the kernel's work, and
    // it lies in an update's downtime: the processes are split among a few
    // threads. The process found is the first in listing order, as one
    // thread would find it; what comes after one already found is skipped.
    const uint32_t self = current_process_id();
    const std::vector<uint32_t> pids = all_pids();
    std::vector<char> tied(pids.size(), 0);
    std::atomic<size_t> next{0};
    std::atomic<size_t> first_tied{pids.size()};
    run_on_threads(4, [&] {
        std::string target(4096, '\0');
        for (size_t i = next++; i < pids.size(); i = next++) {
            if (i > first_tied.load() || pids[i] == self) continue;
            if (!tied_to(pids[i], target) || !process_running(pids[i])) continue;
            tied[i] = 1;
            for (size_t seen = first_tied.load(); i < seen && !first_tied.compare_exchange_weak(seen, i);) {
            }
        }
    });
    for (size_t i = 0; i < pids.size(); ++i)
        if (tied[i]) return pids[i];
    return std::nullopt;
}

std::vector<ProcessRef> process_tree(uint32_t pid) {
    std::vector<ProcessRef> tree;
    auto root = read_process_stat(pid);
    if (!root) return tree;
    std::map<uint32_t, std::vector<ProcessRef>> children;
    for (uint32_t p : all_pids()) {
        if (p == pid) continue;
        if (auto st = read_process_stat(p)) children[st->ppid].push_back({p, st->start_ticks});
    }
    tree.push_back({pid, root->start_ticks});
    std::set<uint32_t> seen{pid};
    for (size_t i = 0; i < tree.size(); ++i) {
        auto it = children.find(tree[i].pid);
        if (it == children.end()) continue;
        for (const auto& c : it->second)
            if (seen.insert(c.pid).second) tree.push_back(c);
    }
    return tree;
}

std::vector<ProcessRef> child_processes() {
    std::vector<ProcessRef> children;
    const uint32_t self = current_process_id();
    for (uint32_t p : all_pids()) {
        if (p == self) continue;
        if (auto st = read_process_stat(p); st && st->ppid == self) children.push_back({p, st->start_ticks});
    }
    return children;
}

std::vector<ProcessRef> children_started_by_libraries() {
    // Ours are read last, so only a child whose spawn is returning at this
    // very moment can be missing from them.
    std::vector<ProcessRef> children = child_processes();
    const std::vector<int> ours = children_started_here();
    std::erase_if(children, [&](const ProcessRef& c) {
        return std::find(ours.begin(), ours.end(), static_cast<int>(c.pid)) != ours.end();
    });
    return children;
}

bool still_own_child(const ProcessRef& ref) {
    auto st = read_process_stat(ref.pid);
    return st && st->ppid == current_process_id() && st->start_ticks == ref.start_ticks;
}

std::error_code signal_process_tree(uint32_t pid, StopSignal signal) {
    // Never the whole system, nor the launcher itself.
    if (pid <= 1 || pid == current_process_id()) return std::make_error_code(std::errc::invalid_argument);
    int sig = signal_number(signal);
    std::error_code first;
    auto note = [&first](int err) {
        if (err != ESRCH && !first) first = std::error_code(err, std::system_category());
    };
    auto tree = process_tree(pid);
    auto root = read_process_stat(pid);
    uint32_t own_group = static_cast<uint32_t>(::getpgrp());
    if (root && root->pgrp == pid && root->pgrp != own_group) {
        if (::kill(-static_cast<pid_t>(pid), sig) != 0) note(errno);
    }
    for (const auto& ref : tree) {
        if (ref.pid == current_process_id()) continue;
        auto st = read_process_stat(ref.pid);
        if (!st || st->start_ticks != ref.start_ticks) continue;  // gone, or the pid was reused
        if (::kill(static_cast<pid_t>(ref.pid), sig) != 0) note(errno);
    }
    return first;
}

namespace {

bool same_running(const ProcessRef& ref) {
    auto st = read_process_stat(ref.pid);
    return st && st->start_ticks == ref.start_ticks && st->state != 'Z' && st->state != 'X' && st->state != 'x';
}

// The value of one variable in the environment the process started with
// (/proc/<pid>/environ); absent when it has none or cannot be read.
std::optional<std::string> environment_value(uint32_t pid, std::string_view name) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/environ");
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The live processes (never the launcher) whose environment carries the mark.
std::vector<ProcessRef> marked_processes(std::string_view mark) {
    std::vector<ProcessRef> marked;
    if (mark.empty()) return marked;
    const uint32_t self = current_process_id();
    for (uint32_t p : all_pids()) {
        if (p == self) continue;
        auto value = environment_value(p, kFamilyMarkVariable);
        if (!value || *value != mark) continue;
        auto st = read_process_stat(p);
        if (st && st->state != 'Z' && st->state != 'X' && st->state != 'x') marked.push_back({p, st->start_ticks});
    }
    return marked;
}

void add_new(std::vector<ProcessRef>& to, const std::vector<ProcessRef>& from) {
    for (const auto& r : from) {
        bool known = false;
        for (const auto& t : to) known = known || (t.pid == r.pid && t.start_ticks == r.start_ticks);
        if (!known) to.push_back(r);
    }
}

}  // namespace

ProcessFamily process_family(uint32_t pid) {
    ProcessFamily family;
    auto st = read_process_stat(pid);
    if (!st) return family;
    family.leader = {pid, st->start_ticks};
    family.leads_group = st->pgrp == pid && pid != static_cast<uint32_t>(::getpgrp());
    family.tree = process_tree(pid);
    // A process in the middle of an exec shows no environment for a moment (an
    // app's start script replacing itself with the app): look again briefly.
    for (int look = 0; look < 50; ++look) {
        const auto text = read_small_file("/proc/" + std::to_string(pid) + "/environ");
        if (!text || !text->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (auto mark = environment_value(pid, kFamilyMarkVariable)) family.mark = std::move(*mark);
    return family;
}

ProcessFamily started_process_family(uint32_t pid, std::string_view mark) {
    ProcessFamily family = process_family(pid);
    family.leader.pid = pid;
    // Started in a session of its own: it leads its group, which outlives it
    // while members remain.
    family.leads_group = pid != static_cast<uint32_t>(::getpgrp());
    family.mark = std::string(mark);
    return family;
}

void refresh_process_family(ProcessFamily& family) {
    if (family.leader.pid == 0 || !same_running(family.leader)) return;
    add_new(family.tree, process_tree(family.leader.pid));
}

std::vector<ProcessRef> process_family_members(const ProcessFamily& family) {
    std::vector<ProcessRef> members;
    if (family.leader.pid == 0) return members;
    for (const auto& ref : family.tree)
        if (same_running(ref)) members.push_back(ref);
    if (family.leads_group) {
        std::vector<ProcessRef> group;
        for (uint32_t p : all_pids()) {
            auto st = read_process_stat(p);
            if (st && st->pgrp == family.leader.pid && st->state != 'Z' && st->state != 'X' && st->state != 'x')
                group.push_back({p, st->start_ticks});
        }
        add_new(members, group);
    }
    add_new(members, marked_processes(family.mark));
    return members;
}

std::error_code signal_process_family(const ProcessFamily& family, StopSignal signal) {
    const uint32_t self = current_process_id();
    if (family.leader.pid <= 1 || family.leader.pid == self) return std::make_error_code(std::errc::invalid_argument);
    int sig = signal_number(signal);
    std::error_code first;
    auto note = [&first](int err) {
        if (err != ESRCH && !first) first = std::error_code(err, std::system_category());
    };
    // A group outlives its leader while members remain, and its id is not handed
    // to another process meanwhile, so it still names the app's processes.
    if (family.leads_group && family.leader.pid != static_cast<uint32_t>(::getpgrp())) {
        if (::kill(-static_cast<pid_t>(family.leader.pid), sig) != 0) note(errno);
    }
    std::vector<ProcessRef> targets = family.tree;
    add_new(targets, marked_processes(family.mark));
    for (const auto& ref : targets) {
        if (ref.pid == self || !same_running(ref)) continue;
        if (::kill(static_cast<pid_t>(ref.pid), sig) != 0) note(errno);
    }
    return first;
}

std::expected<UniqueFd, std::error_code> open_output_file(const std::filesystem::path& path) {
    // Appending: a log the launcher empties in place to bound it takes the
    // child's next writes at its new start, not at an old offset past a hole.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    (void)::fchmod(fd, 0600);  // a log an older launcher made keeps its bits otherwise
    return UniqueFd(fd);
}

std::optional<ChildExit> ChildEnd::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return exit_.has_value(); });
    return exit_;
}

void ChildEnd::set(ChildExit exit) {
    {
        std::lock_guard lock(mu_);
        exit_ = exit;
    }
    cv_.notify_all();
}

std::shared_ptr<const ChildEnd> reap_in_background(int pid) {
    auto end = std::make_shared<ChildEnd>();
    if (pid <= 0) return end;
    std::thread([pid, end] {
        if (auto exit = wait_child(pid)) end->set(*exit);
    }).detach();
    return end;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace vexlo::platform
