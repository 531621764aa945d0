// Reads a command's named arguments out of the payload the caller delivered.
// Every command reads its arguments in its table order and stops at the first
// failure, whose text names the key and the command; the page shows that text
// as it stands, so its wording is part of the command contract.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "core/env_file.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace vexlo::commands {

class ArgReader {
public:
    ArgReader(std::string_view command, const Payload& payload);

    // A present, non-null value of any type, or the missing-key / raw-payload error.
    [[nodiscard]] std::expected<const core::Json*, std::string> required(std::string_view key) const;
    // The value, or null when the key is missing or JSON null; a raw payload fails.
    [[nodiscard]] std::expected<const core::Json*, std::string> optional(std::string_view key) const;

    [[nodiscard]] std::expected<std::string, std::string> req_string(std::string_view key) const;
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const;
    [[nodiscard]] std::expected<std::optional<bool>, std::string> opt_bool(std::string_view key) const;
    [[nodiscard]] std::expected<uint64_t, std::string> req_u64(std::string_view key) const;
    // A JSON object whose members are all texts.
    [[nodiscard]] std::expected<core::EnvMap, std::string> req_string_map(std::string_view key) const;
    [[nodiscard]] std::expected<core::Session, std::string> req_session(std::string_view key) const;

    // A required value read by a record reader that answers the reader's text.
    template <class F>
    auto req_record(std::string_view key, F&& reader) const
        -> std::expected<typename decltype(reader(std::declval<const core::Json&>()))::value_type, std::string> {
        auto v = required(key);
        if (!v) return std::unexpected(v.error());
        auto r = reader(**v);
        if (!r) return std::unexpected(invalid(key, r.error()));
        return std::move(*r);
    }

    // "invalid args `{key}` for command `{command}`: {message}"
    std::string invalid(std::string_view key, std::string_view message) const;

private:
    std::string command_;
    bool raw_bytes_ = false;
    core::Json args_;  // an object, or null when the payload was not one
};

}  // namespace vexlo::commands
