// The hang watchdog of every test program: a test that hangs must print every thread's stack
// and end the program with a failure, instead of waiting for the CI time-out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

TEST(Watchdog, HangingTestPrintsEveryStackAndFails) {
    const std::string command =
        "BX_WATCHDOG_SECONDS=2 '" BX_HANG_CHILD "' --gtest_filter=HangChild.BlocksForever 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_NE(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("WATCHDOG: test HangChild.BlocksForever hung"), std::string::npos)
        << output;
    EXPECT_NE(output.find("HangChild.BlocksForever failed (hang)"), std::string::npos) << output;
    // gdb's dump names the blocked helper thread's function.
    EXPECT_NE(output.find("blockForeverInHelper"), std::string::npos) << output;
    EXPECT_NE(output.find("Thread 2"), std::string::npos) << "every thread, not one" << output;
}

}  // namespace
