// Text that comes from outside the launcher (a program's output, an app's own
// log) is shown and passed on as UTF-8 even when some of its bytes are not:
// one stray byte of an older code page must not cost the rest of the text.
#pragma once

#include <string>
#include <string_view>

namespace vexlo::core {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD: one for each
// maximal invalid subpart, as the common decoders do, so the same bytes always
// read the same. Valid text comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace vexlo::core
