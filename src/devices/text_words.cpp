/*
 * Trims and splits text by one fixed, locale-independent blank test, returning views into the
 * caller's buffer, which must outlive them.
 */
#include "devices/text_words.hpp"

namespace vexlo::devices {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_ascii_blank(std::string_view s) {
    while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_ascii_words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_ascii_blank(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !is_ascii_blank(s[i])) ++i;
        // Trailing blanks leave i equal to start, so "a " gives one word and no empty second one.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

}  // namespace vexlo::devices
