#include "core/secret_scrub.hpp"

#include <algorithm>
#include <array>

namespace vexlo::core {

namespace {

constexpr std::string_view kFiltered = "[Filtered]";
constexpr std::string_view kCutMark = "… [cortado]";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// What a key name is made of: "DB_PASSWORD", "X-Amz-Signature", "api.key".
bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }
bool is_jwt_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
// What a credential after "Bearer " is made of.
bool is_credential_char(char c) {
    return is_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}
// Where a plain value ends: "token=abc&mode=1", "PASSWORD=x PORT=1", "{pwd:x}".
bool ends_plain_value(char c) {
    return is_space(c) || c == '&' || c == ',' || c == ';' || c == '}' || c == '"' || c == '\'';
}
// Where a plain value that may hold spaces ends ("password: a b c", "senha = a b").
bool ends_line_value(char c) {
    return c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '}' || c == '"' || c == '\'';
}
// Where a URL written in a text ends.
bool ends_url(char c) { return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }
// What separates the items of a list: everything else in a secret's list goes.
bool is_list_punctuation(char c) {
    return is_space(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':';
}

char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_char(c);
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower_char(c) - 'a' + 10;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, s) != words.end();
}

// Key names whose value is a secret (lower case).
bool names_secret(std::string_view name) {
    for (std::string_view word : {"token", "password", "passwd", "pwd", "senha", "chave", "secret", "credential",
                                  "authorization", "signature", "cookie", "session", "apikey", "api_key", "api-key"})
        if (contains(name, word)) return true;
    // API_KEY, SECRET_KEY, privateKey, x-api-key, and a bare "key".
    if (name.ends_with("key")) return true;
    // The short signature parameter of presigned addresses (Azure's "sig").
    if (name == "sig") return true;
    // One-time codes and PINs: the sign-in's "code", "otp", "pinCode", "verification_code".
    if (one_of(name, {"code", "otp", "pin", "totp", "passcode", "mfa", "pass"})) return true;
    // DB_PASS, ADMIN_PIN, smtp.pass.
    for (std::string_view tail : {"_pass", "-pass", ".pass", "_pin", "-pin", ".pin"})
        if (name.ends_with(tail)) return true;
    if (name.ends_with("code") || name.ends_with("pin") || name.ends_with("otp"))
        for (std::string_view hint :
             {"otp", "pin", "verif", "auth", "sms", "mfa", "2fa", "login", "one", "access", "security", "confirm"})
            if (contains(name.substr(0, name.size() - 3), hint)) return true;
    return false;
}

bool is_auth_scheme(std::string_view name) { return one_of(name, {"bearer", "basic", "token"}); }

// Words that name a secret in prose, after which its value may follow.
bool is_prose_password(std::string_view name) { return one_of(name, {"senha", "password", "passwd", "pwd", "token"}); }

// Words between a password's name and its value: "a senha é x", "password is x", "password -> x".
bool is_connector(std::string_view word) {
    return one_of(word, {"é", "eh", "era", "foi", "is", "was", ":", "=", "->", "=>"});
}

// Tokens of services that mark theirs with a prefix: they go wherever they stand.
struct TokenPrefix {
    std::string_view prefix;
    size_t min_rest;  // what follows the prefix, at the least
};
constexpr std::array<TokenPrefix, 22> kTokenPrefixes{{
    {"ghp_", 30},   {"gho_", 30},     {"ghu_", 30},     {"ghs_", 30},     {"ghr_", 30},     {"github_pat_", 30},
    {"glpat-", 20}, {"sk_live_", 16}, {"sk_test_", 16}, {"rk_live_", 16}, {"rk_test_", 16}, {"whsec_", 24},
    {"xoxb-", 10},  {"xoxp-", 10},    {"xoxa-", 10},    {"xoxr-", 10},    {"xoxs-", 10},    {"xapp-", 10},
    {"npm_", 30},   {"AKIA", 16},     {"ASIA", 16},     {"AIza", 35},
}};

// Words after "senha"/"password" that are the sentence going on, not a value.
bool is_prose_word(std::string_view word) {
    return one_of(word, {"a",
                         "o",
                         "e",
                         "ou",
                         "de",
                         "do",
                         "da",
                         "dos",
                         "das",
                         "no",
                         "na",
                         "para",
                         "por",
                         "com",
                         "sem",
                         "não",
                         "nao",
                         "nova",
                         "antiga",
                         "atual",
                         "padrão",
                         "padrao",
                         "inválida",
                         "invalida",
                         "inválido",
                         "incorreta",
                         "incorreto",
                         "errada",
                         "expirada",
                         "vazia",
                         "ausente",
                         "obrigatória",
                         "obrigatoria",
                         "recusada",
                         "alterada",
                         "redefinida",
                         "salva",
                         "gravada",
                         "arquivo",
                         "deve",
                         "precisa",
                         "autenticação",
                         "of",
                         "for",
                         "the",
                         "and",
                         "or",
                         "to",
                         "in",
                         "on",
                         "with",
                         "without",
                         "not",
                         "invalid",
                         "incorrect",
                         "wrong",
                         "expired",
                         "empty",
                         "missing",
                         "required",
                         "authentication",
                         "file",
                         "must",
                         "reset",
                         "changed",
                         "mismatch",
                         "hash",
                         "policy",
                         "too",
                         "inicial",
                         "temporária",
                         "temporaria",
                         "provisória",
                         "provisoria",
                         "[filtered]"});
}

class Scrubber {
public:
    explicit Scrubber(std::string_view text) : t_(text) { out_.reserve(text.size() + text.size() / 8 + 16); }

    std::string run() {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '-' && t_.substr(i_).starts_with("-----BEGIN ")) {
                pem_block();
            } else if (c == ':' && i_ > 0 && is_alnum(t_[i_ - 1]) && t_.substr(i_).starts_with("://")) {
                url_authority(3);
            } else if (c == ':' && i_ > 0 && is_alnum(t_[i_ - 1]) && t_.substr(i_).starts_with(":\\/\\/")) {
                url_authority(5);  // a URL inside a JSON text: "postgres:\/\/u:pw@h"
            } else if ((is_key_char(c) || (c == '\\' && key_escape_at(i_))) && word_starts_at(i_)) {
                token();
            } else if (c == '\\' && i_ + 1 < t_.size() &&
                       (t_[i_ + 1] == 'n' || t_[i_ + 1] == 'r' || t_[i_ + 1] == 't')) {
                // An escaped line break or tab in a JSON text ends a word as the real one would.
                emit_to(i_ + 2);
                escape_end_ = i_;
            } else {
                out_ += c;
                ++i_;
            }
        }
        return std::move(out_);
    }

private:
    bool word_starts_at(size_t k) const { return k == 0 || !is_key_char(t_[k - 1]) || k == escape_end_; }

    void emit_to(size_t end) {
        out_.append(t_.substr(i_, end - i_));
        i_ = end;
    }
    void filter_to(size_t end) {
        out_ += kFiltered;
        i_ = end;
    }
    size_t skip(size_t k, bool (*pred)(char)) const {
        while (k < t_.size() && pred(t_[k])) ++k;
        return k;
    }

    // A PEM block, private key or not, goes whole; one cut short goes to the end.
    void pem_block() {
        size_t end = t_.find("-----END ", i_ + 11);
        if (end != std::string_view::npos) end = t_.find("-----", end + 9);
        filter_to(end == std::string_view::npos ? t_.size() : end + 5);
    }

    // A "/" of the address, written plain or escaped as in JSON ("\/").
    bool slash_at(size_t k) const {
        return k < url_end_ && (t_[k] == '/' || (t_[k] == '\\' && k + 1 < url_end_ && t_[k + 1] == '/'));
    }

    // "scheme://user:password@host": the user information goes, the password
    // free to hold "@" and "/" (it then runs to the URL's last "@").
    // separator is the length of "://" as written ("://" or ":\/\/").
    void url_authority(size_t separator) {
        const size_t s = i_ + separator;
        emit_to(s);
        if (s >= url_end_) {  // a new URL: its end and last "@" are found once
            url_end_ = s;
            while (url_end_ < t_.size() && !ends_url(t_[url_end_])) ++url_end_;
            const size_t at = t_.substr(s, url_end_ - s).rfind('@');
            url_last_at_ = at == std::string_view::npos ? std::string_view::npos : s + at;
        }
        // The first of "/", ":" and "@" tells which form the authority has.
        size_t c = s;
        while (c < url_end_ && !slash_at(c) && t_[c] != ':' && t_[c] != '@') ++c;
        if (c >= url_end_ || slash_at(c)) return;
        if (t_[c] == '@') {
            filter_to(c);  // "token@host": the user alone
            return;
        }
        // "host:8080/..." is a port; anything else before an "@" is a password.
        const size_t digits = skip(c + 1, is_digit);
        const bool port = digits >= url_end_ || slash_at(digits) || t_[digits] == '?' || t_[digits] == '#';
        if (port || url_last_at_ == std::string_view::npos || url_last_at_ < c) return;
        filter_to(url_last_at_);
    }

    // The end of a value quoted with q that starts at open (the quote), past
    // its closing quote; the end of the text when it is never closed.
    size_t quoted_end(size_t open, char q) const {
        for (size_t k = open + 1; k < t_.size(); ++k) {
            if (t_[k] == '\\') {
                ++k;
            } else if (t_[k] == q) {
                return k + 1;
            }
        }
        return t_.size();
    }

    // A quoted value at open: the quotes stay, what is between them goes.
    void filter_quoted(size_t open) {
        const char q = t_[open];
        emit_to(open + 1);
        const size_t end = quoted_end(open, q);
        const bool closed = end <= t_.size() && end > open + 1 && t_[end - 1] == q;
        out_ += kFiltered;
        if (closed) out_ += q;
        i_ = end;
    }

    // The same value quoted inside a JSON text: \"...\" (at is the backslash).
    // The text is read as its JSON escapes decode it, so an escaped quote of
    // the value (\\\") does not end it.
    void filter_escaped_quoted(size_t at) {
        const char q = t_[at + 1];
        emit_to(at + 2);
        size_t k = i_;
        bool escaped = false;  // the decoded text's last character was a backslash
        while (k < t_.size()) {
            if (t_[k] != '\\' || k + 1 >= t_.size()) {
                escaped = false;
                ++k;
                continue;
            }
            const char d = t_[k + 1];
            if (d == q && !escaped) break;
            escaped = d == '\\' && !escaped;
            k += 2;
        }
        filter_to(k);
    }

    // The key-name character a JSON escape at k stands for ("\u0070" is "p"), or 0.
    char key_escape_at(size_t k) const {
        if (k + 6 > t_.size() || t_[k] != '\\' || t_[k + 1] != 'u') return 0;
        int v = 0;
        for (size_t d = k + 2; d < k + 6; ++d) {
            if (!is_hex(t_[d])) return 0;
            v = v * 16 + hex_value(t_[d]);
        }
        const char c = v < 0x80 ? static_cast<char>(v) : '\0';
        return is_key_char(c) ? c : '\0';
    }

    // The end of the key name that starts at k; name gets it in lower case, escapes decoded.
    size_t read_key(size_t k, std::string& name) const {
        for (;;) {
            const size_t end = skip(k, is_key_char);
            name.append(t_.substr(k, end - k));
            k = end;
            const char e = key_escape_at(k);
            if (e == '\0') break;
            name += e;
            k += 6;
        }
        for (char& c : name) c = lower_char(c);
        return k;
    }

    // "=" written "%3D" in an address.
    bool encoded_equals_at(size_t k) const {
        return k + 3 <= t_.size() && t_[k] == '%' && t_[k + 1] == '3' && lower_char(t_[k + 2]) == 'd';
    }

    void token() {
        const size_t start = i_;
        if (jwt(start) || hex_run(start) || prefixed_token(start)) return;
        std::string name;
        const size_t j = read_key(start, name);

        // A key, perhaps quoted as in JSON (or as in JSON inside a JSON text), then ":" or "=".
        size_t k = j;
        if (start > 0 && (t_[start - 1] == '"' || t_[start - 1] == '\'')) {
            const char q = t_[start - 1];
            if (k < t_.size() && t_[k] == q) {
                ++k;
            } else if (start > 1 && t_[start - 2] == '\\' && k + 1 < t_.size() && t_[k] == '\\' && t_[k + 1] == q) {
                k += 2;
            }
        }
        k = skip(k, is_blank);
        size_t separator = 0;
        if (k < t_.size() && (t_[k] == ':' || t_[k] == '=')) separator = 1;
        if (encoded_equals_at(k)) separator = 3;
        if (separator > 0) {
            if ((name == "cookie" || name == "set-cookie") && t_[k] == ':' && k == j) {
                cookie_header(k);
                return;
            }
            if (name == "--user" && t_[k] == '=' && user_credential(k + 1)) return;
            if (names_secret(name)) {
                key_value(k + separator, separator == 1 && t_[k] == ':');
                return;
            }
            emit_to(j);
            return;
        }
        if (j < t_.size() && is_space(t_[j])) {
            if ((name == "-u" || name == "--user") && user_credential(j)) return;
            // "token inválido: x" names the token before its value.
            if (name == "token" && first_word_ends_with_colon(j) && prose_value(j)) return;
            if (is_auth_scheme(name) && auth_credential(j)) return;
            if (is_prose_password(name) && prose_value(j)) return;
        }
        emit_to(j);
    }

    // "eyJ<header>.<payload>.<signature>".
    bool jwt(size_t start) {
        if (!t_.substr(start).starts_with("eyJ")) return false;
        size_t k = skip(start, is_jwt_char);
        for (int dot = 0; dot < 2; ++dot) {
            if (k >= t_.size() || t_[k] != '.') return false;
            const size_t seg = k + 1;
            k = skip(seg, is_jwt_char);
            if (dot == 0 && k == seg) return false;
        }
        filter_to(k);
        return true;
    }

    // 64 or more hex digits standing alone: a key or token, not a word.
    bool hex_run(size_t start) {
        const size_t end = skip(start, is_alnum);
        if (end - start < 64) return false;
        for (size_t k = start; k < end; ++k)
            if (!is_hex(t_[k])) return false;
        filter_to(end);
        return true;
    }

    // "ghp_...", "sk_live_...": a known prefix, then enough of a token, a digit among it.
    bool prefixed_token(size_t start) {
        constexpr std::string_view kFirstLetters = "gsrwxnA";  // the prefixes' first letters, a quick refusal
        if (kFirstLetters.find(t_[start]) == std::string_view::npos) return false;
        const std::string_view rest_of_text = t_.substr(start);
        const auto known = std::ranges::find_if(kTokenPrefixes, [&](const TokenPrefix& p) {
            return rest_of_text.starts_with(p.prefix);
        });
        if (known == kTokenPrefixes.end()) return false;
        const size_t body = start + known->prefix.size();
        const size_t end = skip(body, is_jwt_char);
        if (end - body < known->min_rest || std::none_of(t_.begin() + body, t_.begin() + end, is_digit)) return false;
        filter_to(end);
        return true;
    }

    void cookie_header(size_t colon) {
        emit_to(skip(colon + 1, is_blank));
        size_t end = i_;
        while (end < t_.size() && t_[end] != '\n' && t_[end] != '\r') ++end;
        if (end > i_) filter_to(end);
    }

    // The value after a secret key's separator, which ends at v. After ":" or
    // a spaced "=" ("password = a b") a plain value runs to the end of its
    // line; after "key=value" it ends at the first space.
    void key_value(size_t v, bool after_colon) {
        const size_t at = skip(v, is_blank);
        if (at >= t_.size()) {
            emit_to(at);
            return;
        }
        const char c = t_[at];
        if (c == '\n' || c == '\r') {
            next_line_value(at);
            return;
        }
        if (c == '"' || c == '\'') {
            filter_quoted(at);
            return;
        }
        if (c == '\\' && at + 1 < t_.size() && (t_[at + 1] == '"' || t_[at + 1] == '\'')) {
            filter_escaped_quoted(at);
            return;
        }
        if (t_.substr(at).starts_with("-----BEGIN ")) {
            emit_to(at);
            pem_block();
            return;
        }
        if (c == '[') {
            secret_list(at);
            return;
        }
        if (c == '{' && !after_colon) {
            braced_value(at);
            return;
        }
        // An object is walked on its own; "Bearer x" is the scheme's.
        if (c == '{' || starts_with_auth_scheme(at)) {
            emit_to(at);
            return;
        }
        const bool to_line_end = after_colon || at > v;
        size_t end = at;
        while (end < t_.size() && !(to_line_end ? ends_line_value(t_[end]) : ends_plain_value(t_[end]))) ++end;
        while (end > at && is_blank(t_[end - 1])) --end;
        emit_to(at);
        if (end > at) filter_to(end);
    }

    // "password:" at the end of a line: the value is the next line, unless
    // that line is a key of its own ("port: 5432") or empty.
    void next_line_value(size_t at) {
        size_t k = at;
        if (t_[k] == '\r') ++k;
        if (k < t_.size() && t_[k] == '\n') ++k;
        const size_t s = skip(k, is_blank);
        if (s >= t_.size() || t_[s] == '\n' || t_[s] == '\r' || starts_key_pair(s)) {
            emit_to(at);
            return;
        }
        if (t_[s] == '"' || t_[s] == '\'') {
            emit_to(s);
            filter_quoted(s);
            return;
        }
        size_t end = s;
        while (end < t_.size() && t_[end] != '\n' && t_[end] != '\r') ++end;
        while (end > s && is_blank(t_[end - 1])) --end;
        emit_to(s);
        filter_to(end);
    }

    // Whether a key and its ":" or "=" start at s.
    bool starts_key_pair(size_t s) const {
        size_t k = s;
        if (k < t_.size() && (t_[k] == '"' || t_[k] == '\'')) ++k;
        const size_t name_end = skip(k, is_key_char);
        if (name_end == k) return false;
        k = name_end;
        if (k < t_.size() && (t_[k] == '"' || t_[k] == '\'')) ++k;
        k = skip(k, is_blank);
        return k < t_.size() && (t_[k] == ':' || t_[k] == '=');
    }

    // A list under a secret's name ("passwords": ["a", "b"]): every item
    // goes, its punctuation stays, lists and objects inside it alike. Cut
    // short, it runs to the end of the text.
    void secret_list(size_t open) {
        emit_to(open + 1);
        int depth = 1;
        while (i_ < t_.size() && depth > 0) {
            const char c = t_[i_];
            if (c == '"' || c == '\'') {
                filter_quoted(i_);
            } else if (is_list_punctuation(c)) {
                if (c == '[' || c == '{') ++depth;
                if (c == ']' || c == '}') --depth;
                out_ += c;
                ++i_;
            } else {
                size_t end = i_;
                while (end < t_.size() && !is_list_punctuation(t_[end]) && t_[end] != '"' && t_[end] != '\'') ++end;
                filter_to(end);
            }
        }
    }

    // An ODBC value in braces ("PWD={p;w}}d}"), where "}}" is a "}" of the value.
    void braced_value(size_t open) {
        emit_to(open + 1);
        size_t k = i_;
        while (k < t_.size()) {
            if (t_[k] == '}') {
                if (k + 1 < t_.size() && t_[k + 1] == '}') {
                    k += 2;
                    continue;
                }
                break;
            }
            ++k;
        }
        if (k > i_) filter_to(k);
    }

    // "curl -u user:password" and "--user=user:password": the pair goes.
    bool user_credential(size_t j) {
        const size_t at = skip(j, is_blank);
        if (at >= t_.size()) return false;
        if (t_[at] == '"' || t_[at] == '\'') {
            const size_t end = quoted_end(at, t_[at]);
            if (t_.substr(at, end - at).find(':') == std::string_view::npos) return false;
            emit_to(at);
            filter_quoted(at);
            return true;
        }
        const size_t end = word_end(at);
        if (t_.substr(at, end - at).find(':') == std::string_view::npos) return false;
        emit_to(at);
        filter_to(end);
        return true;
    }

    bool starts_with_auth_scheme(size_t at) const {
        const size_t end = skip(at, is_alpha);
        return end < t_.size() && is_space(t_[end]) && is_auth_scheme(lower(t_.substr(at, end - at)));
    }

    // "Bearer <credential>": the credential goes when it is at least 4 long.
    bool auth_credential(size_t j) {
        const size_t at = skip(j, is_space);
        const size_t end = skip(at, is_credential_char);
        if (end - at < 4) return false;
        emit_to(j);
        out_ += ' ';
        filter_to(end);
        return true;
    }

    size_t word_end(size_t at) const {
        size_t end = at;
        while (end < t_.size() && !is_space(t_[end])) ++end;
        return end;
    }

    bool first_word_ends_with_colon(size_t j) const {
        const size_t at = skip(j, is_blank);
        const size_t end = word_end(at);
        return end > at + 1 && t_[end - 1] == ':';
    }

    // The end of a value word at at, sentence punctuation after it left out;
    // at itself when the word is none (empty, or a word of the sentence).
    size_t value_word_end(size_t at) const {
        size_t end = word_end(at);
        while (end > at && one_of(t_.substr(end - 1, 1), {".", ",", ";", ":", "!", "?", ")"})) --end;
        const std::string word = lower(t_.substr(at, end - at));
        if (is_prose_word(word) || is_connector(word)) return at;
        return end;
    }

    // "senha hunter2", "a senha é hunter2", "a senha do banco é hunter2",
    // "senha do administrador: 482913", "Senha inicial do admin é 482913",
    // "password -> x", "PASSWORD 'x'". The sentence may name whose password
    // it is in a few words before the word that joins it to its value ("é",
    // "is", "->" or a word ending in ":"); a sentence that only goes on
    // ("senha inválida", "a senha foi alterada") keeps its words. When
    // neither is plain, what could be the secret goes: "senha hunter2 foi
    // aceita" loses both words.
    bool prose_value(size_t j) {
        constexpr int kWordsToJoiner = 4;
        const size_t first = skip(j, is_blank);
        if (first == j || first >= t_.size()) return false;
        if (t_[first] == '\'' || t_[first] == '"') {
            filter_quoted(first);
            return true;
        }
        const size_t first_end = value_word_end(first);
        size_t ws = first;
        size_t we = word_end(first);
        for (int w = 0; w < kWordsToJoiner; ++w) {
            if (w > 0) {
                const size_t next = skip(we, is_blank);
                if (next == we || next >= t_.size() || is_space(t_[next])) break;
                ws = next;
                we = word_end(ws);
            }
            const std::string word = lower(t_.substr(ws, we - ws));
            const bool colon = word.size() > 1 && word.back() == ':';
            if (!is_connector(word) && !colon) continue;
            // The value after the joining word.
            const size_t v = skip(we, is_blank);
            if (v == we || v >= t_.size() || is_space(t_[v])) break;
            const bool quoted = t_[v] == '\'' || t_[v] == '"';
            const size_t v_end = quoted ? v : value_word_end(v);
            if (!quoted && v_end == v) break;
            // A first word that is not the sentence's may be the secret itself.
            if (first_end > first && (w > 0 || colon)) {
                emit_to(first);
                filter_to(first_end);
            }
            emit_to(v);
            if (quoted) {
                filter_quoted(v);
            } else {
                filter_to(v_end);
            }
            return true;
        }
        if (first_end == first) return false;
        emit_to(first);
        filter_to(first_end);
        return true;
    }

    std::string_view t_;
    std::string out_;
    size_t i_ = 0;
    // The URL being read: where it ends and its last "@".
    size_t url_end_ = 0;
    size_t url_last_at_ = std::string_view::npos;
    // Where the last escaped line break or tab ended: a word may start there.
    size_t escape_end_ = std::string_view::npos;
};

// The longest prefix of text of at most max bytes that ends on a character boundary.
std::string_view cut_at_character(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string scrub_secrets(std::string_view text) { return Scrubber(text).run(); }

std::string scrub_report_text(std::string_view text) {
    // Scrubbed whole first: a secret cut in two no longer has the shape that
    // marks it (a URL without its "@", a token without its signature).
    std::string out = scrub_secrets(text);
    const size_t kept = cut_at_character(out, kMaxReportTextBytes).size();
    if (kept < out.size()) {
        out.resize(kept);
        out += kCutMark;
    }
    return out;
}

}  // namespace vexlo::core
