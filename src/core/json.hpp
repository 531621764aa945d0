// Every record the launcher reads from outside (files, HTTP bodies, command
// arguments) goes through this strict reader: exactly one JSON value, a key given
// twice refused, unknown keys skipped, strictly typed values, and errors that name
// the key or the record and, for text, the line and column where reading stopped.
// Records are written with ordered_json so keys keep their record order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace vexlo::core {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the strict reader takes. Records
// are shallow; deeper input is refused before any recursive walk (writing,
// comparing, the positions below) could exhaust a thread's stack on it.
inline constexpr size_t kMaxJsonDepth = 128;

struct JsonPos {
    size_t line = 0;
    size_t column = 0;
};

// A parsed document: the value and, when read from text, where each value ends.
class JsonDoc {
public:
    Json root;
    std::optional<JsonPos> position_of(const Json& v) const;

private:
    friend Result<JsonDoc> parse_json_strict(std::string_view text);
    friend JsonDoc json_doc_from_value(Json value);
    // Children live on the heap and keep their addresses when the document moves;
    // the root itself does not, so its end is kept apart.
    std::unordered_map<const Json*, JsonPos> positions_;
    std::optional<JsonPos> root_end_;
    JsonDoc() = default;
};

// Parses exactly one JSON value (blanks around it allowed); duplicate keys fail.
// Its errors are kind failed, the reader's own text.
[[nodiscard]] Result<JsonDoc> parse_json_strict(std::string_view text);
// Wraps an already parsed value (a command argument): errors carry no position.
JsonDoc json_doc_from_value(Json value);

// Thrown by the readers below and turned by read_record into an error of kind
// failed with its text.
class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Describes a value the way read errors name it: null, boolean `true`, string "x", ...
std::string describe_json_value(const Json& v);

// Reads one record's fields from a JSON object. Readers call its accessors in the
// record's field order; a wrong type, a value out of range or a missing required
// key throws JsonReadError naming the key.
class ObjectReader {
public:
    ObjectReader(const JsonDoc& doc, const Json& value, std::string_view type_name);

    // The raw value of a key, or null when absent.
    const Json* find(std::string_view key) const;

    std::string req_string(std::string_view key) const;
    std::optional<std::string> opt_string(std::string_view key) const;  // absent or null: none
    std::string string_or(std::string_view key, std::string def) const;
    uint32_t req_u32(std::string_view key) const;
    uint64_t req_u64(std::string_view key) const;
    std::optional<uint64_t> opt_u64(std::string_view key) const;
    uint64_t u64_or(std::string_view key, uint64_t def) const;
    bool req_bool(std::string_view key) const;
    bool bool_or(std::string_view key, bool def) const;
    std::vector<std::string> string_list_or(std::string_view key, std::vector<std::string> def = {}) const;
    // A required value of any type, for nested records.
    const Json& req_value(std::string_view key) const;

    // Throws a read error positioned at the end of the given value (or of this object).
    [[noreturn]] void fail(const std::string& message, const Json* at = nullptr) const;
    [[noreturn]] void missing(std::string_view key) const;

    const JsonDoc& doc() const { return doc_; }
    const Json& value() const { return obj_; }

private:
    const JsonDoc& doc_;
    const Json& obj_;
    std::string type_name_;
};

// Typed value readers usable on array elements as well.
std::string json_as_string(const JsonDoc& doc, const Json& v);
uint32_t json_as_u32(const JsonDoc& doc, const Json& v);
uint64_t json_as_u64(const JsonDoc& doc, const Json& v);
bool json_as_bool(const JsonDoc& doc, const Json& v);
std::vector<std::string> json_as_string_list(const JsonDoc& doc, const Json& v);
[[noreturn]] void json_fail_at(const JsonDoc& doc, const std::string& message, const Json* at);

// Parses text and reads one record from its root with reader(doc, root).
template <class F>
auto read_record(std::string_view text, F&& reader)
    -> Result<decltype(reader(std::declval<const JsonDoc&>(), std::declval<const Json&>()))> {
    auto doc = parse_json_strict(text);
    if (!doc) return std::unexpected(doc.error());
    try {
        return reader(*doc, doc->root);
    } catch (const JsonReadError& e) {
        return fail_with(e.what());
    }
}

// Reads one record from an already parsed value (errors carry no position).
template <class F>
auto read_record_value(const Json& value, F&& reader)
    -> Result<decltype(reader(std::declval<const JsonDoc&>(), std::declval<const Json&>()))> {
    JsonDoc doc = json_doc_from_value(value);
    try {
        return reader(doc, doc.root);
    } catch (const JsonReadError& e) {
        return fail_with(e.what());
    }
}

// Compact form: no blank or line break anywhere. Invalid UTF-8 becomes U+FFFD.
std::string to_compact(const Json& v);
// Pretty form with a two-space indent and no final line end.
std::string to_pretty(const Json& v);

// null for an absent optional.
template <class T>
Json json_opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace vexlo::core
