/*
 * Captures stderr around short-lived timers to check that a disabled one stays silent and an
 * enabled one prints its stages on one line, then checks that KESTA_PROFILE sets the default.
 */
#include "engine/StageTimer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using namespace talmira;

TEST(StageTimer, PrintsOneProfLineOnlyWhenEnabled)
{
    testing::internal::CaptureStderr();
    {
        StageTimer off(false);
        off.mark("hash");
        EXPECT_EQ(off.line, "");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    {
        StageTimer on(true);
        // Moving the start back avoids a real sleep; the check below is only a lower bound, since
        // a busy machine may add time.
        on.last -= std::chrono::milliseconds(12); // as if the stage took 12 ms
        on.mark("hash");
        on.mark("rs16");
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(printed, m, std::regex("prof: hash=([0-9]+) rs16=([0-9]+)\n"))) << printed;
    EXPECT_GE(std::stoi(m[1]), 12);
}

TEST(StageTimer, ProfilingIsSwitchedByThePresenceOfKestaProfile)
{
    const char* old = std::getenv("KESTA_PROFILE");
    // Copied at once, because changing the environment may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    ::unsetenv("KESTA_PROFILE");
    EXPECT_FALSE(profilingEnabled());
    EXPECT_FALSE(StageTimer().enabled);
    ::setenv("KESTA_PROFILE", "", 1); // set, even empty, counts
    EXPECT_TRUE(profilingEnabled());
    EXPECT_TRUE(StageTimer().enabled);
    if (old)
        ::setenv("KESTA_PROFILE", saved.c_str(), 1);
    else
        ::unsetenv("KESTA_PROFILE");
}
