// Crash reports leave the machine; the texts they carry (an exception's
// message, a frame's name) may hold what the launcher was handling when it
// failed: a token, a password, a database address with its credentials. This
// removes them first. It reads the text once, left to right, and each step
// looks ahead only over the token in hand, so its cost grows with the length
// of the text and nothing else: a report of any size is scrubbed, never
// dropped and never the cause of a second crash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlo::core {

// The most of one text a report carries; what follows is cut off (at a
// character boundary) before the scrub and marked as cut.
inline constexpr size_t kMaxReportTextBytes = size_t{16} << 10;

// Replaces what looks like a secret with "[Filtered]":
// - the user:password part of URLs, the password free to hold "@" and "/";
// - bearer, basic and token credentials;
// - values (plain, "double" or 'single' quoted) of keys that name a token,
//   password, secret, credential, authorization, signature, cookie or session,
//   that end in "key" (API_KEY, privateKey) or name a one-time code (code,
//   otp, pin, verificationCode);
// - the word after a password named in prose ("senha hunter2", "a senha é
//   x", SQL's PASSWORD 'x');
// - whole Cookie and Set-Cookie header values, PEM blocks, JSON web tokens and
//   bare runs of 64 or more hex digits.
std::string scrub_secrets(std::string_view text);

// The text cut to kMaxReportTextBytes, then scrubbed.
std::string scrub_report_text(std::string_view text);

}  // namespace vexlo::core
