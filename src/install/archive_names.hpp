// The one place where archive entry names are judged and made: the readers
// refuse what would land outside their destination, and the backup writer
// refuses, before it writes anything, a name the reader would later refuse.
#pragma once

#include <string_view>

namespace vexlo::install {

// Whether text is well-formed UTF-8: such a ZIP name is flagged as UTF-8;
// any other name is stored as its bytes, unflagged, and read back the same.
bool is_valid_utf8(std::string_view text);

}  // namespace vexlo::install
