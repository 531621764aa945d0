// The one place where archive entry names are judged and made: the readers
// refuse what would land outside their destination, and the backup writer
// refuses, before it writes anything, a name the reader would later refuse.
#pragma once

#include <filesystem>
#include <string>

namespace vexlo {

// Text of a path for an entry name: invalid UTF-8 becomes U+FFFD, "\" becomes "/".
std::string entry_text(const std::filesystem::path& rel);

}  // namespace vexlo
