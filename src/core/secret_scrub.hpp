// Crash reports leave the machine; the texts they carry (an exception's
// message, a frame's name) may hold what the launcher was handling when it
// failed: a token, a password, a database address with its credentials. This
// removes them first. It reads the text once, left to right, and each step
// looks ahead only over the token in hand and a few words or one line past
// it, so its cost grows with the length of the text and nothing else: a
// report of any size is scrubbed, never dropped and never the cause of a
// second crash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlo::core {

// The most of one text a report carries; the scrubbed text is cut off there
// (at a character boundary) and marked as cut.
inline constexpr size_t kMaxReportTextBytes = size_t{16} << 10;

// Replaces what looks like a secret with "[Filtered]":
// - the user:password part of URLs, the password free to hold "@" and "/",
//   URLs escaped in JSON ("postgres:\/\/u:pw@h") alike;
// - bearer, basic and token credentials, and curl's "-u user:password";
// - values (plain, "double", 'single', \"escaped\" quoted, in ODBC braces, or
//   every item of a list) of keys that name a token, password, secret,
//   credential, authorization, signature, cookie or session, that end in
//   "key" (API_KEY, privateKey) or name a one-time code (code, otp, pin,
//   verificationCode) or a short password or PIN (pass, DB_PASS, ADMIN_PIN);
//   keys written with JSON escapes ("\u0070assword") and "=" written "%3D"
//   count; after ":" or a spaced "=" the value runs to the end of its line,
//   or is the next line when the key ends one;
// - the word after a password named in prose ("senha hunter2", "a senha é
//   x", "senha do administrador: x", "token inválido: x", SQL's PASSWORD 'x');
// - whole Cookie and Set-Cookie header values, PEM blocks, JSON web tokens,
//   tokens with a service's prefix (ghp_, sk_live_, ...) and bare runs of 64
//   or more hex digits.
std::string scrub_secrets(std::string_view text);

// The text scrubbed, then cut to kMaxReportTextBytes.
std::string scrub_report_text(std::string_view text);

}  // namespace vexlo::core
