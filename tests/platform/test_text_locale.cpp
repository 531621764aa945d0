// The UTF-8 character locale the archive readers need, given to the calling
// thread alone and only while the guard lives.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <thread>

#include "platform/text_locale.hpp"

namespace vexlo::platform {
namespace {

// Whether this thread's locale reads "ç" (UTF-8) as one wide character.
bool reads_utf8() {
    const std::string text = "\xC3\xA7";
    std::mbstate_t state{};
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data(), text.size(), &state);
    return n == 2 && wc == L'\u00E7';
}

TEST(TextLocale, OnlyTheGuardedThreadReadsUtf8AndOnlyWhileGuarded) {
    ASSERT_FALSE(reads_utf8()) << "the test process runs in the C locale";
    {
        ScopedUtf8Locale guard;
        EXPECT_TRUE(reads_utf8());
        bool other = true;
        std::thread([&] { other = reads_utf8(); }).join();
        EXPECT_FALSE(other) << "another thread keeps its locale";
        {
            ScopedUtf8Locale nested;
            EXPECT_TRUE(reads_utf8());
        }
        EXPECT_TRUE(reads_utf8()) << "an inner guard gives back the outer one's locale";
    }
    EXPECT_FALSE(reads_utf8());
}

}  // namespace
}  // namespace vexlo::platform
