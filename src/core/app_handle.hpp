// The handle through which backend work reaches the running application: it sends
// events to the user interface and looks up the shared state objects registered at
// start-up (cancel flags, the maintenance set) and the data directory resolved once
// when the application starts. Copies refer to the same application.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "core/json.hpp"
#include "core/paths.hpp"

namespace vexlo::core {

class AppHandle {
public:
    // Sends one event with its payload as compact JSON; false when it could not be sent.
    using Emitter = std::function<bool(const std::string& event, const std::string& payload)>;

    AppHandle() : inner_(std::make_shared<Inner>()) {}
    explicit AppHandle(Emitter emitter) : AppHandle() { inner_->emitter = std::move(emitter); }

    bool emit(std::string_view event, const Json& payload) const {
        Emitter e;
        {
            std::lock_guard lk(inner_->mu);
            e = inner_->emitter;
        }
        return e ? e(std::string(event), to_compact(payload)) : false;
    }

    // Registers a shared state object under its type; a second registration replaces it.
    template <class T>
    void manage(std::shared_ptr<T> state) const {
        std::lock_guard lk(inner_->mu);
        inner_->states[std::type_index(typeid(T))] = std::move(state);
    }

    // The registered state of type T. Asking for one that was never registered is a
    // programming error: it throws std::logic_error, which ends the worker.
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lk(inner_->mu);
        auto it = inner_->states.find(std::type_index(typeid(T)));
        if (it == inner_->states.end())
            throw std::logic_error(std::string("estado não registrado: ") + typeid(T).name());
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    // The registered state of type T, or null when none was registered (for
    // state a body can do without, such as a record of what it proved).
    template <class T>
    std::shared_ptr<T> find_state() const {
        std::lock_guard lk(inner_->mu);
        auto it = inner_->states.find(std::type_index(typeid(T)));
        if (it == inner_->states.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    // A settings value (waits, programs, addresses a subsystem is handed): the
    // one registered under its type. Each program registers every setting once
    // at start-up (the launcher's values are the types' defaults); tests register
    // their own instead of changing globals. Asking for one that was never
    // registered is a programming error, as for state(): a value silently taken
    // from the defaults would hide a consumer the registration never reached.
    template <class T>
    [[nodiscard]] T setting() const {
        std::lock_guard lk(inner_->mu);
        auto it = inner_->states.find(std::type_index(typeid(T)));
        if (it == inner_->states.end())
            throw std::logic_error(std::string("configuração não registrada: ") + typeid(T).name());
        return *std::any_cast<std::shared_ptr<T>>(it->second);
    }

    // Registers the data directory the start-up resolved, or the reason it could
    // not (kLocalAppDataMissing): the bodies that need the directory answer that
    // reason, as they would without the handle.
    void set_paths(Result<Paths> paths) const {
        std::lock_guard lk(inner_->mu);
        inner_->paths = std::move(paths);
    }

    // The registered data directory or its error. Asking a handle on which
    // none was registered is a programming error, as for state().
    [[nodiscard]] Result<Paths> paths() const {
        std::lock_guard lk(inner_->mu);
        if (!inner_->paths) throw std::logic_error("estado não registrado: Paths");
        return *inner_->paths;
    }

private:
    struct Inner {
        std::mutex mu;
        Emitter emitter;
        std::unordered_map<std::type_index, std::any> states;
        std::optional<Result<Paths>> paths;
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace vexlo::core
