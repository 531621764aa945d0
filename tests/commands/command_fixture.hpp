// What every command-layer suite shares: its own LOCALAPPDATA, a real
// application handle whose events are recorded, the shared state registered as
// at start-up (with the session kept in memory), and calls made through the
// dispatcher exactly as the shell makes them, waited for with a bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/session_store.hpp"
#include "core/app_handle.hpp"
#include "support/fake_app.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::commands {
inline bool operator==(const Answer& a, const Answer& b) { return a.ok == b.ok && a.body == b.body; }
inline void PrintTo(const Answer& a, std::ostream* os) {
    *os << (a.ok ? "ok " : "error ") << a.body << (a.kind.empty() ? "" : " (" + a.kind + ")");
}
}  // namespace vexlo::commands

namespace vexlo::test {

using commands::Answer;

inline Answer ok(std::string json) { return Answer{true, std::move(json), {}}; }
inline Answer err(std::string text) { return Answer{false, std::move(text), {}}; }

struct RecordedEvent {
    std::string event;
    std::string payload;
};

// One answered call: the answer and the thread that delivered it.
struct Answered {
    Answer answer;
    std::thread::id thread;
    bool before_return = false;  // answered before invoke_handler returned
};

// Delivers the call on app and waits for its answer; an unknown name is
// answered "Command {} not found" as the shell does.
inline Answered call_on(const core::AppHandle& app, const std::string& name, const std::string& args = "{}",
                        bool raw_bytes = false, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    const bool handled =
        commands::invoke_handler(app, name, commands::Payload{args, raw_bytes}, [promise, returned](Answer a) {
            promise->set_value(Answered{std::move(a), std::this_thread::get_id(), !returned->load()});
        });
    returned->store(true);
    if (!handled) return Answered{err("Command " + name + " not found"), std::this_thread::get_id(), true};
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << name << " was not answered in time";
        return Answered{err("<no answer>"), {}, false};
    }
    return future.get();
}

class CommandHarness {
public:
    CommandHarness()
        : app_([this](const std::string& event, const std::string& payload) {
              std::lock_guard lk(mu_);
              events_.push_back({event, payload});
              return true;
          }) {
        commands::register_state(app_);
        app_.set_paths(core::Paths::from_env());
        app_.manage<commands::SessionStore>(commands::memory_session_store());
    }

    const core::AppHandle& app() const { return app_; }

    Answered call_full(const std::string& name, const std::string& args = "{}", bool raw_bytes = false) const {
        return call_on(app_, name, args, raw_bytes);
    }

    Answer call(const std::string& name, const std::string& args = "{}") const { return call_full(name, args).answer; }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::vector<RecordedEvent> events_named(const std::string& name) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.event == name) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<RecordedEvent> events_;
    core::AppHandle app_;
};

// Unsets environment variables for its lifetime and puts them back afterwards.
class EnvOverride {
public:
    explicit EnvOverride(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
    }
    ~EnvOverride() {
        for (auto& [n, v] : saved_) {
            if (v) ::setenv(n.c_str(), v->c_str(), 1);
            else ::unsetenv(n.c_str());
        }
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A test with its own data directory and harness.
class CommandTest : public ::testing::Test {
protected:
    TempDataDir data;
    CommandHarness host;
    Answer call(const std::string& name, const std::string& args = "{}") const { return host.call(name, args); }
};

}  // namespace vexlo::test
