// The one error type of every file, process, download and install operation.
// Its texts reach the user unchanged, so they are part of the contract; its
// kind travels beside the text to the user interface, which decides on the
// kind (a cancellation is kind "cancelled"), never on the wording.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vexlo::core {

class Error {
public:
    enum class Kind {
        Io,
        ChecksumMismatch,
        BadSignature,
        ScriptRejected,
        InvalidAppName,
        HealthcheckNotLoopback,
        StepFailed,
        Cancelled,
        // A text of its own (a refusal, a missing setting, a command's own wording).
        Failed,
        // The command layer's own failures.
        InvalidArgument,  // the arguments do not read
        UnknownCommand,   // "Command {} not found"
        NotAllowed,       // refused to this page or address
        Panic,            // an exception escaped the body
        NotStarted,       // no worker could take the call
    };

    // Io from an operating-system error: "<system message> (os error N)".
    static Error io(std::error_code ec);
    static Error io_errno(int err);
    // Io from an error without a system code: the short description alone.
    static Error io_message(std::string message);
    static Error checksum_mismatch(std::string expected, std::string actual);
    static Error bad_signature(std::string message);
    static Error script_rejected(std::string path, std::string reason);
    static Error invalid_app_name(std::string name);
    static Error healthcheck_not_loopback(std::string url);
    static Error step_failed(std::string step, std::string message);
    static Error cancelled();
    // A failure of kinds that carry their text as given.
    static Error failed(std::string text);
    static Error invalid_argument(std::string text);
    static Error not_allowed(std::string text);
    static Error panic(std::string text);
    static Error not_started(std::string text);
    // "Command {name} not found".
    static Error unknown_command(std::string_view name);

    Kind kind() const { return kind_; }
    // The fields, in the order the texts use them (empty when the kind has fewer).
    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }

    // The one textual form of the error.
    std::string text() const;

private:
    Error(Kind k, std::string a, std::string b) : kind_(k), first_(std::move(a)), second_(std::move(b)) {}
    Kind kind_;
    std::string first_;
    std::string second_;
};

// The name of a kind as it travels beside the text: "io", "checksum_mismatch",
// "bad_signature", "script_rejected", "invalid_app_name",
// "healthcheck_not_loopback", "step_failed", "cancelled", and the kinds below.
std::string_view error_kind_name(Error::Kind kind);

// The kind names of the kinds that carry their text as given.
inline constexpr std::string_view kFailedKind = "failed";

// Kinds of failed answers the command layer gives of its own.
inline constexpr std::string_view kInvalidArgumentKind = "invalid_argument";  // the arguments do not read
inline constexpr std::string_view kUnknownCommandKind = "unknown_command";    // "Command {} not found"
inline constexpr std::string_view kNotAllowedKind = "not_allowed";            // refused to this page or address
inline constexpr std::string_view kPanicKind = "panic";                       // an exception escaped the body
inline constexpr std::string_view kNotStartedKind = "not_started";            // no worker could take the call
// The page's own kind when the launcher's bridge is missing from its window.
inline constexpr std::string_view kBridgeUnavailableKind = "bridge_unavailable";

// Every kind a failure can carry to the page, in one closed list: the general
// errors' kinds, "failed", the command layer's own and the page's own. The
// page's list of kinds is the same list.
std::span<const std::string_view> error_kind_names();

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Text of an operating-system error code as I/O errors show it:
// the system's message followed by " (os error N)"; a code of any other
// category shows its own message alone. Every text that shows an error code
// goes through here.
std::string os_error_text(int err);
std::string os_error_text(std::error_code ec);

// The system's own text of an error: an I/O error's message alone, without
// the "erro de arquivo: " before it; any other error's whole text.
std::string system_text(const Error& e);

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// A failure of kind failed with this text as it stands.
inline std::unexpected<Error> fail_with(std::string text) { return fail(Error::failed(std::move(text))); }

}  // namespace vexlo::core
