// fake_app: a stand-in for the managed apps (the connector, the store server,
// the Node apps) that the tests start as a real process. Everything it does is
// chosen by its environment:
//
//   FAKE_APP_PORT               TCP port to listen on at 127.0.0.1; "any" lets the
//                               system pick one; 0 or unset: no listening socket
//   FAKE_APP_PORT_FILE          once listening, the port is written here (decimal,
//                               no line end; written to a temporary file and renamed)
//   FAKE_APP_LOCAL_API_FILE     once listening, {"port":<port>} is written here (renamed
//                               into place), as the connector publishes where it listens
//   FAKE_APP_LISTEN_WHEN        listen only once this file exists (checked every 10 ms)
//   FAKE_APP_HEALTH             body of GET /health
//                               (default {"status":"ok","version":"1.0.0","busy":false})
//   FAKE_APP_HEALTH_STATUS      status of GET /health (default 200)
//   FAKE_APP_ADMIN_TOKEN_FILE   POST /admin/shutdown is accepted only with the header
//                               "Authorization: Bearer <token>", token = this file's
//                               content without surrounding white space; unset or
//                               unreadable file, missing or other header: 401
//   FAKE_APP_SHUTDOWN_STATUS    answer POST /admin/shutdown with this status instead
//                               (after the token check) and keep running
//   FAKE_APP_SHUTDOWN_STAY=1    accept the shutdown (204) but keep running
//   FAKE_APP_SHUTDOWN_DELAY_MS  after an accepted shutdown, wait this long before exiting
//   FAKE_APP_BACKUP_STATUS      status of POST /backups/run (default 200)
//   FAKE_APP_BACKUP_ID          backup id of the default answer (default "backup-1")
//   FAKE_APP_BACKUP_BODY        body of POST /backups/run instead of {"backupId":"<id>"}
//   FAKE_APP_BACKUP_DELAY_MS    wait this long before answering POST /backups/run
//   FAKE_APP_IGNORE_TERM=1      SIGTERM is noted on stdout and otherwise ignored
//   FAKE_APP_TERM_DELAY_MS      on SIGTERM (not ignored), wait this long before ending
//   FAKE_APP_TERM_WRITES=1      on SIGTERM (not ignored), first change its working folder as
//                               an app that saves its state on the way out: "state.txt"
//                               rewritten in place with as many bytes and its times set
//                               back as they were, "saved-on-stop.txt" added and
//                               "dropped-on-stop.txt" removed
//   FAKE_APP_EXIT=<code>        exit at once with this code (after the start lines)
//   FAKE_APP_EXIT_AFTER_MS      with FAKE_APP_EXIT: wait this long first (not listening)
//   FAKE_APP_SPAWN_CHILD=1      start one child (this program again, not listening, with
//                               the same environment otherwise) in the same process group
//   FAKE_APP_CHILD_IGNORE_TERM=1  the child ignores SIGTERM (whatever the app itself does)
//   FAKE_APP_CHILD_PID_FILE     the child's pid is written here (decimal, renamed into place)
//   FAKE_APP_PRINT_ENV          comma-separated names of variables to print at start
//   FAKE_APP_SAY                one more line printed after the start lines, its bytes
//                               as given (UTF-8 or not)
//   FAKE_APP_WRITE_LINES        after the start lines, write this many numbered lines of
//                               100 bytes each ("linha <7 digits> xxx...") as fast as it can
//   FAKE_APP_WRITE_MORE_WHEN    with FAKE_APP_WRITE_LINES: once this file exists, write as
//                               many lines again, numbered on (checked every 10 ms)
//
// Every other GET or POST answers 404. Answers are JSON with Content-Length and
// "Connection: close"; one request per connection.
//
// At start it prints to stdout, one item a line:
//   fake_app start pid=<pid>
//   arg[<i>]=<argument>            for every argument after the program name
//   cwd=<working folder>
//   env <NAME>=<value>  or  env <NAME> unset   for every name of FAKE_APP_PRINT_ENV
// and later "child pid=<pid>", "listening port=<port>", "request <METHOD> <path>",
// "signal SIGTERM", "shutdown accepted" and "exiting after shutdown" as those
// happen. Output is unbuffered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_ignore_term = 0;
long g_term_delay_ms = 0;  // set once before the handler is installed
bool g_term_writes = false;

void say(const std::string& line) {
    std::string s = line + "\n";
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(1, s.data() + off, s.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// Lines of exactly 100 bytes, "linha <number> " filled with x, in 64 KB writes.
void write_numbered_lines(long first, long count) {
    std::string buffer;
    for (long n = first; n < first + count; ++n) {
        char head[32];
        int len = std::snprintf(head, sizeof head, "linha %07ld ", n);
        buffer.append(head, static_cast<size_t>(len));
        buffer.append(99 - static_cast<size_t>(len), 'x');
        buffer.push_back('\n');
        if (buffer.size() >= 64 * 1024 || n + 1 == first + count) {
            size_t off = 0;
            while (off < buffer.size()) {
                ssize_t w = ::write(1, buffer.data() + off, buffer.size() - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return;
                off += static_cast<size_t>(w);
            }
            buffer.clear();
        }
    }
}

std::string env_or(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : def;
}

long env_long(const char* name, long def) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end && *end == '\0') ? n : def;
}

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

void write_renamed(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

// Only calls that are safe in a signal handler.
void write_on_the_way_out() {
    const int state = ::open("state.txt", O_RDWR | O_CLOEXEC);
    if (state >= 0) {
        struct stat st {};
        if (::fstat(state, &st) == 0) {
            for (off_t at = 0; at < st.st_size; ++at) {
                const char ch = static_cast<char>('A' + at % 26);
                if (::pwrite(state, &ch, 1, at) != 1) break;
            }
            const timespec times[2] = {st.st_atim, st.st_mtim};
            (void)::futimens(state, times);
        }
        ::close(state);
    }
    const int saved = ::open("saved-on-stop.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved >= 0) {
        static const char text[] = "saved on the way out\n";
        ssize_t ignored = ::write(saved, text, sizeof text - 1);
        (void)ignored;
        ::close(saved);
    }
    (void)::unlink("dropped-on-stop.txt");
}

extern "C" void on_term(int) {
    static const char msg[] = "signal SIGTERM\n";
    ssize_t ignored = ::write(1, msg, sizeof msg - 1);
    (void)ignored;
    if (!g_ignore_term) {
        if (g_term_writes) write_on_the_way_out();
        if (g_term_delay_ms > 0) {
            timespec ts{g_term_delay_ms / 1000, (g_term_delay_ms % 1000) * 1000000L};
            while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
    }
}

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

void send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

void respond(int fd, int status, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    if (status != 204) {
        head += "Content-Type: application/json\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    send_all(fd, status == 204 ? head : head + body);
}

struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    bool has_authorization = false;
};

// Reads one request (head and a body of Content-Length bytes); false when the
// peer hung up or sent something that is not HTTP.
bool read_request(int fd, Request& req) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > 65536) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    if (!std::getline(head, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    std::string version;
    if (!(first >> req.method >> req.path >> version)) return false;
    size_t content_length = 0;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "authorization") {
            req.authorization = value;
            req.has_authorization = true;
        } else if (name == "content-length") {
            content_length = static_cast<size_t>(std::strtoul(value.c_str(), nullptr, 10));
        }
    }
    size_t have = data.size() - (head_end + 4);
    while (have < content_length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    return true;
}

void serve(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Request req;
    if (!read_request(fd, req)) {
        ::close(fd);
        return;
    }
    say("request " + req.method + " " + req.path);
    bool exit_after = false;
    if (req.method == "GET" && req.path == "/health") {
        respond(fd, static_cast<int>(env_long("FAKE_APP_HEALTH_STATUS", 200)),
                env_or("FAKE_APP_HEALTH", R"({"status":"ok","version":"1.0.0","busy":false})"));
    } else if (req.method == "POST" && req.path == "/admin/shutdown") {
        std::string token;
        const char* file = std::getenv("FAKE_APP_ADMIN_TOKEN_FILE");
        bool known = file && read_whole(file, token);
        token = trim(token);
        if (!known || token.empty() || !req.has_authorization || req.authorization != "Bearer " + token) {
            respond(fd, 401, R"({"error":"unauthorized"})");
        } else if (long forced = env_long("FAKE_APP_SHUTDOWN_STATUS", 0); forced != 0) {
            respond(fd, static_cast<int>(forced), R"({"error":"refused"})");
        } else {
            respond(fd, 204, "");
            say("shutdown accepted");
            exit_after = env_or("FAKE_APP_SHUTDOWN_STAY", "") != "1";
        }
    } else if (req.method == "POST" && req.path == "/backups/run") {
        sleep_ms(env_long("FAKE_APP_BACKUP_DELAY_MS", 0));
        std::string body =
            env_or("FAKE_APP_BACKUP_BODY", R"({"backupId":")" + env_or("FAKE_APP_BACKUP_ID", "backup-1") + R"("})");
        respond(fd, static_cast<int>(env_long("FAKE_APP_BACKUP_STATUS", 200)), body);
    } else {
        respond(fd, 404, R"({"error":"not found"})");
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    if (exit_after) {
        sleep_ms(env_long("FAKE_APP_SHUTDOWN_DELAY_MS", 0));
        say("exiting after shutdown");
        ::_exit(0);
    }
}

[[noreturn]] void idle_forever() {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    g_ignore_term = env_or("FAKE_APP_IGNORE_TERM", "") == "1";
    g_term_delay_ms = env_long("FAKE_APP_TERM_DELAY_MS", 0);
    g_term_writes = env_or("FAKE_APP_TERM_WRITES", "") == "1";
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    say("fake_app start pid=" + std::to_string(::getpid()));
    for (int i = 1; i < argc; ++i) say("arg[" + std::to_string(i) + "]=" + argv[i]);
    char cwd[4096];
    say(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
    {
        std::string names = env_or("FAKE_APP_PRINT_ENV", "");
        std::stringstream ss(names);
        std::string name;
        while (std::getline(ss, name, ',')) {
            if (name.empty()) continue;
            const char* v = std::getenv(name.c_str());
            say(v ? "env " + name + "=" + v : "env " + name + " unset");
        }
    }

    if (const char* line = std::getenv("FAKE_APP_SAY")) say(line);

    if (const char* code = std::getenv("FAKE_APP_EXIT"); code && *code) {
        sleep_ms(env_long("FAKE_APP_EXIT_AFTER_MS", 0));
        return std::atoi(code);
    }

    if (const long lines = env_long("FAKE_APP_WRITE_LINES", 0); lines > 0) {
        write_numbered_lines(1, lines);
        if (const char* when = std::getenv("FAKE_APP_WRITE_MORE_WHEN")) {
            std::thread([when = std::string(when), lines] {
                while (::access(when.c_str(), F_OK) != 0) sleep_ms(10);
                write_numbered_lines(lines + 1, lines);
            }).detach();
        }
    }

    if (env_or("FAKE_APP_SPAWN_CHILD", "") == "1") {
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("FAKE_APP_PORT", "0", 1);
            ::unsetenv("FAKE_APP_SPAWN_CHILD");
            ::unsetenv("FAKE_APP_PORT_FILE");
            ::unsetenv("FAKE_APP_CHILD_PID_FILE");
            if (env_or("FAKE_APP_CHILD_IGNORE_TERM", "") == "1") ::setenv("FAKE_APP_IGNORE_TERM", "1", 1);
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        if (child > 0) {
            say("child pid=" + std::to_string(child));
            if (const char* f = std::getenv("FAKE_APP_CHILD_PID_FILE")) write_renamed(f, std::to_string(child));
            // Reap the child should it end first, as a well-behaved app does.
            std::thread([child] {
                int st;
                while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }

    std::string port_text = env_or("FAKE_APP_PORT", "0");
    if (port_text.empty() || port_text == "0") idle_forever();
    uint16_t port = port_text == "any" ? 0 : static_cast<uint16_t>(std::strtoul(port_text.c_str(), nullptr, 10));

    if (const char* when = std::getenv("FAKE_APP_LISTEN_WHEN")) {
        while (::access(when, F_OK) != 0) sleep_ms(10);
    }

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
        say(std::string("listen failed: ") + std::strerror(errno));
        return 3;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t bound = ntohs(addr.sin_port);
    say("listening port=" + std::to_string(bound));
    if (const char* f = std::getenv("FAKE_APP_PORT_FILE")) write_renamed(f, std::to_string(bound));
    if (const char* f = std::getenv("FAKE_APP_LOCAL_API_FILE"))
        write_renamed(f, "{\"port\":" + std::to_string(bound) + "}");

    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            sleep_ms(10);
            continue;
        }
        std::thread(serve, fd).detach();
    }
}
