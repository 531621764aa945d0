#include "commands/args.hpp"

#include <fmt/format.h>

namespace vexlo::commands {

ArgReader::ArgReader(std::string_view command, const Payload& payload)
    : command_(command), raw_bytes_(payload.raw_bytes) {
    if (raw_bytes_) return;
    // A payload that is not one JSON object has none of the keys. The strict
    // reader bounds the nesting: the page's arguments are copied and walked
    // recursively later, and on the window's main thread a hostile depth
    // would end the launcher instead of getting an answer.
    auto parsed = core::parse_json_strict(payload.text);
    if (parsed && parsed->root.is_object()) args_ = std::move(parsed->root);
}

core::Error ArgReader::invalid(std::string_view key, std::string_view message) const {
    return core::Error::invalid_argument(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
}

core::Result<const core::Json*> ArgReader::optional(std::string_view key) const {
    if (raw_bytes_)
        return std::unexpected(
            invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     command_, key)));
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
}

core::Result<const core::Json*> ArgReader::required(std::string_view key) const {
    auto v = optional(key);
    if (!v) return v;
    if (!*v) {
        // JSON null for a required key is a type mismatch, not a missing key.
        if (args_.is_object()) {
            auto it = args_.find(std::string(key));
            if (it != args_.end()) return &*it;
        }
        return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    return v;
}

namespace {

// Runs one of the strict reader's value readers on a command argument.
template <class F>
auto read_value(const core::Json& v, F&& f) -> core::Result<decltype(f(std::declval<const core::JsonDoc&>(), v))> {
    return core::read_record_value(v, [&](const core::JsonDoc& doc, const core::Json& root) { return f(doc, root); });
}

}  // namespace

core::Result<std::string> ArgReader::req_string(std::string_view key) const {
    return req_record(key, [](const core::Json& v) { return read_value(v, core::json_as_string); });
}

core::Result<std::optional<std::string>> ArgReader::opt_string(std::string_view key) const {
    auto v = optional(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<std::string>();
    auto s = read_value(**v, core::json_as_string);
    if (!s) return std::unexpected(invalid(key, s.error().text()));
    return std::optional<std::string>(std::move(*s));
}

core::Result<std::optional<bool>> ArgReader::opt_bool(std::string_view key) const {
    auto v = optional(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<bool>();
    auto b = read_value(**v, core::json_as_bool);
    if (!b) return std::unexpected(invalid(key, b.error().text()));
    return std::optional<bool>(*b);
}

core::Result<uint64_t> ArgReader::req_u64(std::string_view key) const {
    return req_record(key, [](const core::Json& v) { return read_value(v, core::json_as_u64); });
}

core::Result<core::EnvMap> ArgReader::req_string_map(std::string_view key) const {
    return req_record(key, [](const core::Json& v) {
        return read_value(v, [](const core::JsonDoc& doc, const core::Json& obj) {
            if (!obj.is_object())
                core::json_fail_at(doc, fmt::format("invalid type: {}, expected a map", core::describe_json_value(obj)),
                                   &obj);
            core::EnvMap out;
            for (auto it = obj.begin(); it != obj.end(); ++it) out[it.key()] = core::json_as_string(doc, it.value());
            return out;
        });
    });
}

core::Result<core::Session> ArgReader::req_session(std::string_view key) const {
    return req_record(key, [](const core::Json& v) { return core::session_from_value(v); });
}

}  // namespace vexlo::commands
