#include "platform/text_locale.hpp"

#include <locale.h>

namespace vexlo::platform {

ScopedUtf8Locale::ScopedUtf8Locale() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!loc) return;  // no UTF-8 locale here: names outside ASCII stay unconvertible
    mine_ = loc;
    previous_ = uselocale(loc);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
    if (!mine_) return;
    uselocale(static_cast<locale_t>(previous_));
    freelocale(static_cast<locale_t>(mine_));
}

}  // namespace vexlo::platform
