// The system's sentence for an error code, ready to be put inside a line of
// text. The user's language is covered where the error texts are built
// (tests/core/test_error.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace vexlo::platform {
namespace {

TEST(OsError, EverySentenceIsOneLineAndUnknownCodesStillGetOne) {
    for (int code = 1; code < 134; ++code) {
        const std::string text = os_error_message(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find('\n'), std::string::npos) << code;
        EXPECT_EQ(text.find('\r'), std::string::npos) << code;
    }
    for (int code : {0, 99999, -1}) EXPECT_FALSE(os_error_message(code).empty()) << code;
    EXPECT_NE(os_error_message(ENOENT), os_error_message(EACCES));
}

}  // namespace
}  // namespace vexlo::platform
