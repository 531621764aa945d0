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
// Where a URL written in a text ends.
bool ends_url(char c) { return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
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
    if (one_of(name, {"code", "otp", "pin", "totp", "passcode", "mfa"})) return true;
    if (name.ends_with("code") || name.ends_with("pin") || name.ends_with("otp"))
        for (std::string_view hint :
             {"otp", "pin", "verif", "auth", "sms", "mfa", "2fa", "login", "one", "access", "security", "confirm"})
            if (contains(name.substr(0, name.size() - 3), hint)) return true;
    return false;
}

bool is_auth_scheme(std::string_view name) { return one_of(name, {"bearer", "basic", "token"}); }

// Words that name a password in prose, after which its value may follow.
bool is_prose_password(std::string_view name) { return one_of(name, {"senha", "password", "passwd", "pwd"}); }

// Words between a password's name and its value: "a senha é x", "password is x".
bool is_connector(std::string_view word) { return one_of(word, {"é", "eh", "era", "foi", "is", "was", ":", "="}); }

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
            } else if (c == ':' && t_.substr(i_).starts_with("://") && i_ > 0 && is_alnum(t_[i_ - 1])) {
                url_authority();
            } else if (is_key_char(c) && (i_ == 0 || !is_key_char(t_[i_ - 1]))) {
                token();
            } else {
                out_ += c;
                ++i_;
            }
        }
        return std::move(out_);
    }

private:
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

    // "scheme://user:password@host": the user information goes, the password
    // free to hold "@" and "/" (it then runs to the URL's last "@").
    void url_authority() {
        const size_t s = i_ + 3;
        out_ += "://";
        i_ = s;
        if (s >= url_end_) {  // a new URL: its end and last "@" are found once
            url_end_ = s;
            while (url_end_ < t_.size() && !ends_url(t_[url_end_])) ++url_end_;
            const size_t at = t_.substr(s, url_end_ - s).rfind('@');
            url_last_at_ = at == std::string_view::npos ? std::string_view::npos : s + at;
        }
        // The first of "/", ":" and "@" tells which form the authority has.
        size_t c = s;
        while (c < url_end_ && t_[c] != '/' && t_[c] != ':' && t_[c] != '@') ++c;
        if (c >= url_end_ || t_[c] == '/') return;
        if (t_[c] == '@') {
            filter_to(c);  // "token@host": the user alone
            return;
        }
        // "host:8080/..." is a port; anything else before an "@" is a password.
        const size_t digits = skip(c + 1, is_digit);
        const bool port = digits >= url_end_ || t_[digits] == '/' || t_[digits] == '?' || t_[digits] == '#';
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

    void token() {
        const size_t start = i_;
        const size_t j = skip(start, is_key_char);
        if (jwt(start)) return;
        if (hex_run(start)) return;
        const std::string name = lower(t_.substr(start, j - start));

        // A key, perhaps quoted as in JSON, then ":" or "=".
        size_t k = j;
        if (start > 0 && (t_[start - 1] == '"' || t_[start - 1] == '\'') && k < t_.size() && t_[k] == t_[start - 1])
            ++k;
        k = skip(k, is_blank);
        if (k < t_.size() && (t_[k] == ':' || t_[k] == '=')) {
            if ((name == "cookie" || name == "set-cookie") && t_[k] == ':' && k == j) {
                cookie_header(k);
                return;
            }
            if (names_secret(name)) {
                key_value(k + 1);
                return;
            }
            emit_to(j);
            return;
        }
        if (j < t_.size() && is_space(t_[j])) {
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

    void cookie_header(size_t colon) {
        emit_to(skip(colon + 1, is_blank));
        size_t end = i_;
        while (end < t_.size() && t_[end] != '\n' && t_[end] != '\r') ++end;
        if (end > i_) filter_to(end);
    }

    // The value after a secret key's ":" or "=" at v.
    void key_value(size_t v) {
        const size_t at = skip(v, is_blank);
        if (at >= t_.size()) {
            emit_to(at);
            return;
        }
        const char c = t_[at];
        if (c == '"' || c == '\'') {
            filter_quoted(at);
            return;
        }
        if (t_.substr(at).starts_with("-----BEGIN ")) {
            emit_to(at);
            pem_block();
            return;
        }
        // A list or object is walked on its own; "Bearer x" is the scheme's.
        if (c == '[' || c == '{' || is_space(c) || starts_with_auth_scheme(at)) {
            emit_to(at);
            return;
        }
        size_t end = at;
        while (end < t_.size() && !ends_plain_value(t_[end])) ++end;
        emit_to(at);
        if (end > at) filter_to(end);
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

    // "senha hunter2", "a senha é hunter2", "a senha do banco é hunter2",
    // "PASSWORD 'x'". The sentence may name whose password it is in a few
    // words before "é"/"is"; a sentence that only goes on ("senha inválida")
    // keeps its words.
    bool prose_value(size_t j) {
        constexpr int kWordsBeforeConnector = 3;
        size_t at = skip(j, is_blank);
        if (at == j || at >= t_.size()) return false;
        if (t_[at] == '\'' || t_[at] == '"') {
            filter_quoted(at);
            return true;
        }
        size_t end = word_end(at);
        const std::string first = lower(t_.substr(at, end - at));
        if (is_connector(first) || is_prose_word(first)) {
            bool connected = is_connector(first);
            for (int w = 0; !connected && w < kWordsBeforeConnector; ++w) {
                const size_t next = skip(end, is_blank);
                if (next == end || next >= t_.size()) return false;
                end = word_end(next);
                connected = is_connector(lower(t_.substr(next, end - next)));
            }
            if (!connected) return false;
            const size_t next = skip(end, is_blank);
            if (next == end || next >= t_.size()) return false;
            if (t_[next] == '\'' || t_[next] == '"') {
                filter_quoted(next);
                return true;
            }
            at = next;
            end = word_end(at);
        }
        // Sentence punctuation after the value stays.
        size_t value_end = end;
        while (value_end > at && one_of(t_.substr(value_end - 1, 1), {".", ",", ";", ":", "!", "?", ")"})) --value_end;
        if (value_end == at || is_prose_word(lower(t_.substr(at, value_end - at)))) return false;
        emit_to(at);
        filter_to(value_end);
        return true;
    }

    std::string_view t_;
    std::string out_;
    size_t i_ = 0;
    // The URL being read: where it ends and its last "@".
    size_t url_end_ = 0;
    size_t url_last_at_ = std::string_view::npos;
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
    const std::string_view kept = cut_at_character(text, kMaxReportTextBytes);
    std::string out = scrub_secrets(kept);
    if (kept.size() < text.size()) out += kCutMark;
    return out;
}

}  // namespace vexlo::core
