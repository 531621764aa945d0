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
#include <type_traits>

#include "commands/dispatch.hpp"
#include "core/env_file.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace vexlo::commands {

class ArgReader {
public:
    ArgReader(std::string_view command, const Payload& payload);

    // A present, non-null value of any type, or the missing-key / raw-payload error.
    [[nodiscard]] core::Result<const core::Json*> required(std::string_view key) const;
    // The value, or null when the key is missing or JSON null; a raw payload fails.
    [[nodiscard]] core::Result<const core::Json*> optional(std::string_view key) const;

    [[nodiscard]] core::Result<std::string> req_string(std::string_view key) const;
    [[nodiscard]] core::Result<std::optional<std::string>> opt_string(std::string_view key) const;
    [[nodiscard]] core::Result<std::optional<bool>> opt_bool(std::string_view key) const;
    [[nodiscard]] core::Result<uint64_t> req_u64(std::string_view key) const;
    // A JSON object whose members are all texts.
    [[nodiscard]] core::Result<core::EnvMap> req_string_map(std::string_view key) const;
    [[nodiscard]] core::Result<core::Session> req_session(std::string_view key) const;

    // A required value read by a record reader; the reader's error text
    // becomes the argument's refusal.
    template <class F>
    auto req_record(std::string_view key, F&& reader) const
        -> core::Result<typename decltype(reader(std::declval<const core::Json&>()))::value_type> {
        auto v = required(key);
        if (!v) return std::unexpected(v.error());
        auto r = reader(**v);
        if (!r) return std::unexpected(invalid(key, r.error().text()));
        return std::move(*r);
    }

    // Kind invalid_argument: "invalid args `{key}` for command `{command}`: {message}"
    core::Error invalid(std::string_view key, std::string_view message) const;

private:
    std::string command_;
    bool raw_bytes_ = false;
    core::Json args_;  // an object, or null when the payload was not one
};

}  // namespace vexlo::commands
