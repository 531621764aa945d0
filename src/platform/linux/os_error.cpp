#include "platform/os_error.hpp"

#include <locale.h>
#include <string.h>

namespace vexlo::platform {

std::string os_error_message(int err) {
    // The sentence in the user's language, as the environment names it
    // (LC_ALL, LC_MESSAGES, LANG). Only this lookup uses that locale: the
    // process keeps the "C" locale, so numbers and texts are written the same
    // everywhere. Without the locale (or its translations) the text is English.
    // The translation is converted to the character set of the locale's
    // LC_CTYPE, which must be UTF-8 whatever the user's own codeset is.
    std::string s;
    if (locale_t user = ::newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0))) {
        if (locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", user)) {
            if (const char* msg = ::strerror_l(err, utf8)) s = msg;
            ::freelocale(utf8);
        } else {
            ::freelocale(user);
        }
    }
    if (s.empty()) {
        char buf[256];
        // GNU strerror_r may return a static string instead of filling buf.
        const char* msg = strerror_r(err, buf, sizeof buf);
        s = msg ? msg : "";
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace vexlo::platform
