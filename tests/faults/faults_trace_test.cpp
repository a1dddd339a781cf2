// The one point where the Linux backend's system calls fail: in the test
// build it keeps which call failed, on which path, and why, so that a test
// that sees a platform call fail can say what the kernel said.
#include <gtest/gtest.h>

#include <string>

#include "platform/native_seams.h"
#include "platform/platform.h"
#include "support/support.h"

namespace vorn::test {
namespace {

TEST(Trace, AFailedCallIsToldWithItsPathAndItsError)
{
    TempDir dir;
    reset_platform();
    EXPECT_EQ(std::string(last_failure()), "");
    const std::string missing = (dir / "NONE" / "F.DAT").string();
    EXPECT_EQ(open_for_reading(missing.c_str()), -1);
    const std::string told = last_failure();
    EXPECT_NE(told.find(missing), std::string::npos) << told;
    EXPECT_NE(told.find("No such file or directory"), std::string::npos) << told;
    reset_platform();
    EXPECT_EQ(std::string(last_failure()), "");
}

}  // namespace
}  // namespace vorn::test
