// What the supervisor asks the operating system about app processes. The apps
// run detached and outlive the launcher, so after a restart the launcher knows
// them only by the pid in their process record: these calls tell whether that
// pid is still a live process and the same one (its start time), which TCP ports
// it listens on, which processes it started, and deliver the stop signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/process_id.hpp"

namespace vexlo::platform {

// The fields of /proc/<pid>/stat the supervisor uses.
struct ProcessStat {
    char state = '?';  // R, S, D, T, Z (zombie), X (dead), ...
    ProcessId ppid = 0;
    ProcessId pgrp = 0;
    ProcessId session = 0;
    uint64_t start_ticks = 0;  // clock ticks after boot at which it started
};

// Absent when there is no such process (or it cannot be read).
std::optional<ProcessStat> read_process_stat(ProcessId pid);

// The process exists and is neither a zombie nor dead: a process that ended but
// was not reaped yet counts as ended.
bool process_running(ProcessId pid);

// When the process started, on the wall clock as it reads now (boot-relative
// start converted through the current uptime, so it is exact to about 10 ms and
// follows later changes of the wall clock the way the records' times do not).
std::optional<std::chrono::system_clock::time_point> process_start_time(ProcessId pid);

// What names one process for as long as the machine runs, whatever the wall
// clock does meanwhile: when it started, in clock ticks after boot, and which
// boot that was. A pid handed out again has another start; a count of ticks
// from an earlier boot belongs to that boot alone.
struct ProcessIdentity {
    uint64_t start_ticks = 0;
    std::string boot_id;
};

// The id the system drew for this boot; absent when it cannot be read.
std::optional<std::string> boot_id();

// The identity of a live process (absent when there is none, or it ended).
std::optional<ProcessIdentity> process_identity(ProcessId pid);

// Whether pid is, right now, the live process that identity names.
bool process_has_identity(ProcessId pid, const ProcessIdentity& identity);

// TCP ports the process listens on: its socket inodes (/proc/<pid>/fd) matched
// against the listening sockets the kernel's socket diagnostics name, IPv4 then
// IPv6 (/proc/net/tcp then tcp6 where the diagnostics are refused). Empty when
// it listens on none or cannot be inspected.
std::vector<uint16_t> listening_ports(ProcessId pid);

// Whether a connection to 127.0.0.1:port can reach only sockets of pid: at
// least one socket listening on that port for the IPv4 loopback (bound to it or
// to any address, over IPv4 or IPv6; found as above) is one of pid's
// descriptors, and no such socket belongs to any other process. A secret sent
// to that port then goes to pid alone, not to whoever bound it first.
bool loopback_port_served_only_by(ProcessId pid, uint16_t port);

// Who holds the server end of one loopback TCP connection.
enum class ConnectionServer {
    of_pid,        // one of the process's own sockets
    elsewhere,     // a socket of some other process
    not_accepted,  // the connection still waits in its listener's queue: nobody holds it yet
    unknown,       // no such connection, or the system would not tell
};

// The server end of the connection from 127.0.0.1:client_port to
// 127.0.0.1:server_port, asked of the kernel's socket diagnostics for that
// exact pair of addresses (/proc/net/tcp and tcp6 where those are refused),
// matched to the socket inodes in /proc/<pid>/fd. Unlike a look at who listens
// on the port, this names the socket the bytes sent on that very connection
// reach: a listener that took the port after such a look does not pass.
ConnectionServer loopback_connection_server(ProcessId pid, uint16_t client_port, uint16_t server_port);

// What ties a process to a folder.
enum class FolderUse {
    program,  // its program file (/proc/<pid>/exe) lies inside
    // That, or its working folder (/proc/<pid>/cwd), a file or folder it holds
    // open (/proc/<pid>/fd, an inherited descriptor too) or a file it maps
    // (/proc/<pid>/maps) lies inside: whatever it reads or writes there.
    program_or_working_dir,
};

// A live process tied to folder as use says, the first one found (never the
// launcher itself). Replacing the folder under such a process leaves it
// running deleted files while the folder claims to be something else. A path
// the system marks " (deleted)" counts where it was: a process that works in a
// folder deleted and made anew by that name, or holds a file deleted from it,
// is still the folder's. Processes that cannot be inspected (another user's,
// without privilege) are not seen.
std::optional<ProcessId> process_using_folder(const std::filesystem::path& folder, FolderUse use);

// One process, identified beyond its pid by its start, so a pid that is reused
// later is not taken for it.
struct ProcessRef {
    ProcessId pid = 0;
    uint64_t start_ticks = 0;
};

// The process and everything it started, directly or not: the pid first, then
// its descendants breadth first. Empty when the pid does not exist.
std::vector<ProcessRef> process_tree(ProcessId pid);

// The children of this process now, zombies included.
std::vector<ProcessRef> child_processes();

// Those of them that a library started (the web view's processes), not this
// program through spawn_child: the library reaps them itself. A child whose
// spawn_child is returning at this moment may be counted among them, so they
// are for waiting on, never for signalling.
std::vector<ProcessRef> children_started_by_libraries();

// Whether the process is still a child of this one that was not reaped (a
// zombie is one): the same pid with the same start.
bool still_own_child(const ProcessRef& ref);

enum class StopSignal {
    terminate,  // SIGTERM: asks the process to end
    kill,       // SIGKILL: ends it
};

// Sends the signal to the process group that pid leads (when it leads one that
// is not the launcher's own) and to every process of its tree that is still the
// same process. Processes already gone are no error; the first other failure
// (no permission) is returned after every process has been tried.
std::error_code signal_process_tree(ProcessId pid, StopSignal signal);

// The variable the launcher sets in the environment of every app it starts,
// its value fresh for each start. Every process the app starts inherits it: a
// child that leaves the app's group and session (setsid) and outlives its parent
// is no longer its descendant in the system's eyes, but still carries the mark.
inline constexpr std::string_view kFamilyMarkVariable = "VEXLO_PROCESS_FAMILY";

// Everything a stop must end, seen before the first signal: the process, whether
// it leads its own process group (an app started in a session of its own does),
// and its tree. Once the process has ended its children are no longer its
// descendants in the system's eyes, but they stay in its group and in this list.
// The mark (empty when the leader carries none) finds the processes that left
// both: every live process whose environment holds it belongs to the family.
struct ProcessFamily {
    ProcessRef leader;
    bool leads_group = false;
    std::vector<ProcessRef> tree;
    std::string mark;
};

// The family of pid as it is now (no leader when the pid does not exist); its
// mark is read from the leader's environment.
ProcessFamily process_family(ProcessId pid);
// The family of a process the launcher has just started in a session of its
// own with this mark: known also when the process has ended already.
ProcessFamily started_process_family(ProcessId pid, std::string_view mark);
// Adds the leader's current descendants (children started since the last look).
void refresh_process_family(ProcessFamily& family);
// The members still running: processes of the group and of the tree (the same
// processes, by start time). Zombies count as ended.
std::vector<ProcessRef> process_family_members(const ProcessFamily& family);
// Sends the signal to the group (while it is not the launcher's own) and to
// every tree member still there; as signal_process_tree, a process already gone
// is no error, the launcher itself is never signalled.
std::error_code signal_process_family(const ProcessFamily& family, StopSignal signal);

// Opens (creates or empties) a file to receive a child's output, for appending:
// every write lands at the file's end as it is then, also after the file was
// emptied in place. The descriptor is close-on-exec: only the child it is
// handed to gets it.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_output_file(const std::filesystem::path& path);

// How a child reaped in the background ended, for whoever watches it
// meanwhile (the install's start step learns so of an app that dies at once).
class ChildEnd {
public:
    // The child's end once it has been reaped, waiting at most timeout for it;
    // absent while it runs (and when it could not be waited for).
    std::optional<ChildExit> wait_for(std::chrono::milliseconds timeout) const;
    void set(ChildExit exit);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<ChildExit> exit_;
};

// Reaps a child the launcher started but does not wait for (a detached app, the
// folder opener) as soon as it ends, on a thread of its own blocked in waiting
// for that one pid, so no zombie stays behind and no other child's wait is
// disturbed (no SIGCHLD handler, no wait for any child). The answer tells how
// it ended; nobody needs to keep it.
std::shared_ptr<const ChildEnd> reap_in_background(int pid);

ProcessId current_process_id();

}  // namespace vexlo::platform
