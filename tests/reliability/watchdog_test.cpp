// The hang watchdog of every test program: a test that hangs must print every thread's stack
// and end the program with a failure, instead of waiting for the CI time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Runs the hanging program with its output in a file, not a pipe: a child it leaves behind
// holds its output open, and a read to the end would then wait as long as that child lives.
std::string runHangChild(const std::string &settings, const std::string &filter, int &status) {
    char path[] = "/tmp/bx-hang-output-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        status = -1;
        return "mkstemp failed";
    }
    close(fd);
    const std::string command =
        settings + " BX_WATCHDOG_SECONDS=2 '" BX_HANG_CHILD "' --gtest_filter=" + filter + " >'" +
        path + "' 2>&1";
    status = std::system(command.c_str());
    std::ifstream file(path);
    std::string output((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    unlink(path);
    return output;
}

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A hung test's children and grandchildren die with it, instead of running on for the rest of
// the suite.
TEST(Watchdog, AHungTestsChildrenDieWithIt) {
    char path[] = "/tmp/bx-hang-pids-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    int status = 0;
    const std::string output = runHangChild(std::string("BX_HANG_PIDS='") + path + "'",
                                            "HangChild.BlocksForeverWithChildren", status);
    std::ifstream pids(path);
    long sleeper = 0, grandchild = 0, parent = 0;
    pids >> sleeper >> grandchild >> parent;
    unlink(path);
    ASSERT_GT(sleeper, 0) << output;
    ASSERT_GT(grandchild, 0) << output;
    EXPECT_NE(output.find("HangChild.BlocksForeverWithChildren failed (hang)"), std::string::npos)
        << output;
    EXPECT_FALSE(alive(static_cast<pid_t>(sleeper))) << "the hung test's child lives on";
    EXPECT_FALSE(alive(static_cast<pid_t>(grandchild))) << "its grandchild lives on";
    EXPECT_FALSE(alive(static_cast<pid_t>(parent))) << "the grandchild's parent lives on";
    for (long pid : {sleeper, grandchild, parent}) {
        kill(static_cast<pid_t>(pid), SIGKILL);  // whatever the verdict, nothing is left behind
    }
}

TEST(Watchdog, HangingTestPrintsEveryStackAndFails) {
    int status = 0;
    const std::string output = runHangChild("", "HangChild.BlocksForever", status);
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
