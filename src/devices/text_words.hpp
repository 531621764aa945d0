// Plain-text reading shared by the local API's request head and adb's output:
// both are split into words at runs of ASCII white space.
#pragma once

#include <string_view>
#include <vector>

namespace vexlo::devices {

// Space, tab, CR, LF, vertical tab and form feed.
bool is_ascii_blank(char c);

// The text without ASCII white space at either end.
std::string_view trim_ascii_blank(std::string_view s);

// The words of the text, in order; runs of ASCII white space separate them.
std::vector<std::string_view> split_ascii_words(std::string_view s);

}  // namespace vexlo::devices
