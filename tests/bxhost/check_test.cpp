// bxhost check judged by what it finds: a stand-in plug-in breaking one rule of the contract is
// caught by exactly the check for that rule, the project's plug-in on the simulated readers
// passes every check, and no run hangs whatever the plug-in does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bounds.h"
#include "support/child_process.h"

namespace {

const std::string kBxhost = BXHOST_BINARY;
const std::string kSimulator = BXHOST_TEST_SIMULATOR;
const std::string kPlugin = BXHOST_TEST_PLUGIN;
const std::string kStandIn = BXHOST_TEST_CHECK_PLUGIN;
const std::string kOneReader = BXHOST_TEST_ONE_READER;

struct CheckRun {
    int exitCode = -1;
    std::string out, err;
    // "READER CHECK" (or "CHECK") -> "pass", "fail", "warn" or "skip".
    std::map<std::string, std::string> verdicts;
    std::map<std::string, std::string> reasons;  // the same keys: each verdict's reason
    std::vector<std::string> notes;
    nlohmann::json summary;
};

// The verdicts of a finished `bxhost check --json`.
CheckRun parsed(bxtest::ChildProcess &child) {
    CheckRun run;
    run.exitCode = child.finish();
    run.out = child.out();
    run.err = child.err();
    size_t from = 0;
    for (size_t end; (end = run.out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = run.out.substr(from, end - from);
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << "not a JSON object: " << line;
        if (!object.is_object()) {
            continue;
        }
        if (object.contains("check")) {
            const std::string reader = object.value("reader", "");
            const std::string name =
                (reader.empty() ? "" : reader + " ") + object["check"].get<std::string>();
            EXPECT_EQ(0u, run.verdicts.count(name)) << "checked twice: " << name;
            run.verdicts[name] = object["result"].get<std::string>();
            run.reasons[name] = object.value("reason", "");
        } else if (object.contains("note")) {
            run.notes.push_back(object["note"].get<std::string>());
        } else if (object.contains("summary")) {
            run.summary = object["summary"];
        }
    }
    return run;
}

CheckRun check(std::vector<std::string> args, const std::map<std::string, std::string> &env,
               std::chrono::seconds patience = bxtest::scaled(std::chrono::seconds(240))) {
    args.insert(args.begin(), {"check", "--json"});
    bxtest::ChildProcess child(kBxhost, args, env, patience);
    return parsed(child);
}

std::set<std::string> withVerdict(const CheckRun &run, const std::string &verdict) {
    std::set<std::string> names;
    for (const auto &[name, result] : run.verdicts) {
        if (result == verdict) {
            names.insert(name);
        }
    }
    return names;
}

// What a compliant reader passes, before its rule is broken.
const std::vector<std::string> kReaderChecks = {"stop when idle",
                                                "start",
                                                "images",
                                                "second start",
                                                "optional operations",
                                                "stop",
                                                "no callback after stop",
                                                "finger events",
                                                "capture thread",
                                                "image format",
                                                "start again",
                                                "stop from own callback"};
const std::vector<std::string> kDriverChecks = {
    "reader library",  "plug-in",         "plug-in table",
    "driver name",     "initialize",      "arrival",
    "getName",         "unknown id",      "finalize while capturing",
    "second finalize", "initialize again"};

// The only verdict here that a slow machine could change is a late arrival's warning: the
// timings are shown, never judged by the tests.
void expectDriverChecksPass(CheckRun &run) {
    for (const std::string &name : kDriverChecks) {
        const std::string &verdict = run.verdicts[name];
        EXPECT_TRUE(verdict == "pass" || (name == "arrival" && verdict == "warn")) << name << "\n"
                                                                                   << run.out;
    }
}

struct FaultCase {
    const char *fault;              // BXHOST_CHECK_FAULT
    std::set<std::string> failing;  // exactly the checks that must fail
    bool givesUp = false;           // a call never returns: bxhost exits without finalize
    int readers = 1;                // the stand-in's readers (BXHOST_CHECK_READERS)
    const char *reason = "";        // a part of every failing check's reason
    // The checked process ends (or is killed) before its checks are over: bxhost names how,
    // and the checks it did not reach are SKIP.
    bool ends = false;
    int timeout = 0;  // --timeout in seconds, scaled for the build (0: the default)
};

void PrintTo(const FaultCase &c, std::ostream *out) {
    *out << (*c.fault != '\0' ? c.fault : "no fault") << ", " << c.readers << " reader(s)";
}

class BxhostCheckFault : public testing::TestWithParam<FaultCase> {};

TEST_P(BxhostCheckFault, IsCaughtByExactlyItsCheck) {
    const FaultCase &c = GetParam();
    std::vector<std::string> args = {"--reader-library", kOneReader, "--plugin", kStandIn};
    if (c.givesUp || c.timeout > 0) {
        // Only the hang reaches this bound; the stand-in answers everything else at once (an
        // image that came late would be a WARN, never a FAIL).
        const int seconds = c.timeout > 0 ? c.timeout : 2;
        args.insert(
            args.end(),
            {"--timeout", std::to_string(bxtest::scaled(std::chrono::seconds(seconds)).count())});
    }
    std::map<std::string, std::string> env = {{"BXHOST_CHECK_FAULT", c.fault},
                                              {"BXHOST_CHECK_READERS", std::to_string(c.readers)}};
    if (c.givesUp || c.ends) {
        // bxhost leaves its worker inside the call that never returns, on purpose, and ends
        // with _exit, or the stand-in ends the process with threads running: a
        // ThreadSanitizer build must not count those threads as leaked (nor exit with 66).
        const char *tsan = std::getenv("TSAN_OPTIONS");
        env["TSAN_OPTIONS"] = std::string(tsan != nullptr ? tsan : "") + ":report_thread_leaks=0";
    }
    // A stand-in's crash must end its process by the signal, as it would without a
    // sanitizer, not by the sanitizer's report and exit.
    for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const std::string options = env.count(name) != 0           ? env[name]
                                    : std::getenv(name) != nullptr ? std::getenv(name)
                                                                   : "";
        env[name] = options + ":handle_segv=0:handle_abort=0:handle_sigbus=0";
    }
    // The stand-in's late callbacks are cued by check's watch, and hold it open until made.
    char pattern[] = "/tmp/bxhost-check-watch-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string watchDir = pattern;
    env["BXHOST_CHECK_WATCH_DIR"] = watchDir;
    // A run with a short --timeout is quick, however it ends, unless bxhost hangs.
    CheckRun run = check(args, env, bxtest::scaled(std::chrono::seconds(c.timeout > 0 ? 30 : 240)));
    for (const char *file : {"/watching", "/pending"}) {
        unlink((watchDir + file).c_str());
    }
    rmdir(watchDir.c_str());
    EXPECT_EQ(c.failing, withVerdict(run, "fail")) << run.out << run.err;
    EXPECT_EQ(c.failing.empty() ? 0 : 1, run.exitCode) << run.err;
    ASSERT_TRUE(run.summary.is_object()) << run.out;
    EXPECT_EQ(c.failing.size(), run.summary["failed"].get<size_t>());
    for (const std::string &name : c.failing) {
        EXPECT_NE(std::string::npos, run.reasons[name].find(c.reason)) << name << ": " << run.out;
    }
    bool saidSo = false;
    for (const std::string &note : run.notes) {
        saidSo = saidSo || note.find("not calling finalize") != std::string::npos;
    }
    EXPECT_EQ(c.givesUp, saidSo) << run.out;
    bool ended = false;
    for (const std::string &note : run.notes) {
        ended = ended || note.find("ended before its checks were over") != std::string::npos;
    }
    EXPECT_EQ(c.ends || c.givesUp, ended) << run.out;
    if (c.ends || c.givesUp) {
        // The report is whole: the last check is there, as not run.
        EXPECT_EQ("skip", run.verdicts["initialize again"]) << run.out;
    }
    if (std::string(c.fault).empty()) {
        expectDriverChecksPass(run);
        for (int reader = 1; reader <= c.readers; ++reader) {
            for (const std::string &name : kReaderChecks) {
                EXPECT_EQ("pass", run.verdicts["Stand" + std::to_string(reader) + " " + name])
                    << name << "\n"
                    << run.out;
            }
        }
        EXPECT_EQ(c.readers > 1 ? "pass" : "skip", run.verdicts["capturing together"]) << run.out;
    }
}

// One case per rule that check judges, each broken alone.
INSTANTIATE_TEST_SUITE_P(
    StandIn, BxhostCheckFault,
    testing::Values(FaultCase{"", {}}, FaultCase{"", {}, false, 2},
                    FaultCase{"image-without-finger-down", {"Stand1 finger events"}},
                    FaultCase{"late-callbacks", {"Stand1 no callback after stop"}},
                    FaultCase{"stop-hangs", {"Stand1 stop"}, true},
                    FaultCase{"own-stop-hangs", {"Stand1 stop from own callback"}, true},
                    FaultCase{"finalize-hangs", {"finalize while capturing"}, true},
                    FaultCase{"wrong-code", {"Stand1 second start"}},
                    FaultCase{"ghost", {"Ghost1 stop when idle"}},
                    FaultCase{"unknown-id-accepted", {"unknown id"}},
                    FaultCase{"finalize-twice", {"second finalize"}},
                    FaultCase{"ids-reused", {"initialize again"}},
                    FaultCase{"name-changes", {"getName"}},
                    FaultCase{"tables-differ", {"plug-in table"}},
                    FaultCase{"unprintable-name", {"driver name"}},
                    FaultCase{"optional-accepted", {"Stand1 optional operations"}},
                    FaultCase{"start-again-refused", {"Stand1 start again"}},
                    FaultCase{"null-image-id", {"Stand1 images"}, false, 1, "null reader id"},
                    FaultCase{
                        "null-status-id", {"Stand1 finger events"}, false, 1, "null reader id"},
                    FaultCase{"null-plug-id", {"arrival"}, false, 1, "null reader id"},
                    FaultCase{"two-threads", {"Stand1 capture thread"}},
                    FaultCase{"flat-image", {"Stand1 image format"}},
                    FaultCase{"one-at-a-time", {"Stand2 capturing together"}, false, 2},
                    FaultCase{"prints-to-stdout", {}},
                    FaultCase{.fault = "exit-in-start",
                              .failing = {"Stand1 start"},
                              .reason = "startCapture(Stand1) did not return: the checked "
                                        "process exited with status 0",
                              .ends = true},
                    FaultCase{.fault = "segv-in-start",
                              .failing = {"Stand1 start"},
                              .reason = "startCapture(Stand1) did not return: the checked "
                                        "process was killed by signal 11 (SIGSEGV)",
                              .ends = true},
                    FaultCase{.fault = "abort-in-start",
                              .failing = {"Stand1 start"},
                              .reason = "was killed by signal 6 (SIGABRT)",
                              .ends = true},
                    FaultCase{.fault = "segv-in-stop",
                              .failing = {"Stand1 stop when idle"},
                              .reason = "stopCapture(Stand1) did not return: the checked "
                                        "process was killed by signal 11 (SIGSEGV)",
                              .ends = true},
                    FaultCase{.fault = "segv-in-initialize",
                              .failing = {"initialize"},
                              .reason = "initialize did not return: the checked process was "
                                        "killed by signal 11 (SIGSEGV)",
                              .ends = true},
                    FaultCase{.fault = "segv-in-entry",
                              .failing = {"plug-in"},
                              .reason = "getCapPlugins, getName) did not return: the checked "
                                        "process was killed by signal 11 (SIGSEGV)",
                              .ends = true},
                    FaultCase{.fault = "null-slots",
                              .failing = {"plug-in"},
                              .reason = "was killed by signal 11 (SIGSEGV)",
                              .ends = true},
                    FaultCase{.fault = "stops-itself",
                              .failing = {"initialize"},
                              .reason = "initialize did not return: the checked process said "
                                        "nothing for ",
                              .ends = true,
                              .timeout = 2},
                    FaultCase{.fault = "garbles-report",
                              .failing = {"initialize"},
                              .reason = "initialize did not return: the checked process sent a "
                                        "line that is not a JSON object, and was killed",
                              .ends = true},
                    FaultCase{.fault = "floods-report",
                              .failing = {"initialize"},
                              .reason = "sent a line of more than 65536 bytes, and was killed",
                              .ends = true},
                    FaultCase{.fault = "segv-at-exit",
                              .failing = {"checked process"},
                              .reason = "after its checks, the checked process was killed by "
                                        "signal 11 (SIGSEGV) instead of exiting with 0"}),
    [](const testing::TestParamInfo<FaultCase> &info) {
        std::string name = *info.param.fault != '\0' ? info.param.fault : "none";
        for (char &ch : name) {
            ch = ch == '-' ? '_' : ch;
        }
        return name + (info.param.readers > 1 ? "_two_readers" : "");
    });

// A library that cannot be used ends the check after the loading checks, naming it.
TEST(BxhostCheckLoading, AnUnusableLibraryFailsItsOwnCheckAndNothingRuns) {
    const std::string partial = BXHOST_TEST_PARTIAL_READER;
    struct {
        std::string readerLibrary, plugin;
        std::set<std::string> failing;
        std::string reason;  // a part of the failure's reason
    } cases[] = {
        {partial, kStandIn, {"reader library"}, "lacks ABSCancelOperation, ABSFree"},
        {"/nonexistent/libbsapi.so", kStandIn, {"reader library"}, "/nonexistent/libbsapi.so"},
        {kOneReader, "libm.so.6", {"plug-in"}, "not a capture plug-in"},
    };
    for (const auto &c : cases) {
        CheckRun run = check({"--reader-library", c.readerLibrary, "--plugin", c.plugin}, {});
        EXPECT_EQ(1, run.exitCode) << run.out << run.err;
        EXPECT_EQ(c.failing, withVerdict(run, "fail")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(c.reason)) << run.out;
        EXPECT_EQ(0u, run.verdicts.count("initialize")) << run.out;
        EXPECT_TRUE(run.summary.is_object()) << run.out;
    }
}

class BxhostCheckSimulator : public testing::Test {
  protected:
    void SetUp() override {
        if (access(kPlugin.c_str(), F_OK) != 0 || access(kSimulator.c_str(), F_OK) != 0) {
            GTEST_SKIP() << "plug-in or simulated reader library not built";
        }
    }
};

TEST_F(BxhostCheckSimulator, EveryCheckPassesOnBothReaders) {
    // The images must come within --timeout, which is scaled for the build: the simulated
    // fingers take their time on a busy machine, and only a reader that gives none must warn.
    CheckRun run = check({"--reader-library", kSimulator, "--plugin", kPlugin, "--timeout",
                          std::to_string(bxtest::scaled(std::chrono::seconds(20)).count())},
                         {});
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_TRUE(withVerdict(run, "fail").empty()) << run.out;
    expectDriverChecksPass(run);
    EXPECT_EQ("pass", run.verdicts["capturing together"]) << run.out;
    for (const char *reader : {"Upek1", "Upek2"}) {
        for (const std::string &name : kReaderChecks) {
            EXPECT_EQ("pass", run.verdicts[reader + (" " + name)]) << reader << " " << name << "\n"
                                                                   << run.out;
        }
    }
}

TEST_F(BxhostCheckSimulator, ReaderChecksOnlyThatReaderAndSaysItInWords) {
    bxtest::ChildProcess child(kBxhost,
                               {"check", "--reader", "Upek2", "--images", "1", "--reader-library",
                                kSimulator, "--plugin", kPlugin},
                               {}, bxtest::scaled(std::chrono::seconds(240)));
    EXPECT_EQ(0, child.finish()) << child.out() << child.err();
    const std::string out = child.out();
    EXPECT_NE(std::string::npos, out.find("\nPASS  Upek2 stop from own callback: -10")) << out;
    EXPECT_EQ(std::string::npos, out.find("Upek1 start")) << out;
    EXPECT_NE(std::string::npos, out.find("TIME  Upek2 time to first image: ")) << out;
    EXPECT_NE(std::string::npos, out.find(" passed, 0 failed, ")) << out;
}

// --interactive: the test answers the prompts as the person at the station would, through the
// files the stand-in's monitor acts on.
TEST(BxhostCheckInteractive, UnplugAndReplugAreAskedForAndChecked) {
    char pattern[] = "/tmp/bxhost-check-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string folder = pattern;
    bxtest::ChildProcess child(kBxhost,
                               {"check", "--json", "--interactive", "--images", "1",
                                "--reader-library", kOneReader, "--plugin", kStandIn},
                               {{"BXHOST_CHECK_REPLUG_DIR", folder}},
                               bxtest::scaled(std::chrono::seconds(240)));
    auto asked = [&child](const std::string &prompt) {
        return child.waitForOutput(
            [&](const std::string &) { return child.err().find(prompt) != std::string::npos; });
    };
    auto answer = [&folder](const char *file) {
        const int fd = open((folder + "/" + file).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
    };
    EXPECT_TRUE(asked("bxhost: put a finger on reader Stand1"));
    ASSERT_TRUE(asked("bxhost: unplug reader Stand1")) << child.output();
    answer("unplug");
    ASSERT_TRUE(asked("bxhost: plug reader Stand1 in again")) << child.output();
    answer("plug");
    CheckRun run = parsed(child);
    rmdir(folder.c_str());
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_TRUE(withVerdict(run, "fail").empty()) << run.out;
    for (const char *name : {"Stand1 unplug", "Stand1 unknown after unplug", "Stand1 replug"}) {
        EXPECT_EQ("pass", run.verdicts[name]) << name << "\n" << run.out;
    }
    EXPECT_NE(std::string::npos, run.out.find("with the new id Stand2")) << run.out;
}

// bxhost check --interactive, held at its unplug prompt (nobody answers it), as a run that a
// signal reaches in the middle.
class BxhostCheckHeld : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/bxhost-check-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder_ = pattern;
        child_ = std::make_unique<bxtest::ChildProcess>(
            kBxhost,
            // The prompt waits --timeout, far longer than any patience here.
            std::vector<std::string>{
                "check", "--json", "--interactive", "--images", "1", "--timeout",
                std::to_string(bxtest::scaled(std::chrono::seconds(300)).count()),
                "--reader-library", kOneReader, "--plugin", kStandIn},
            std::map<std::string, std::string>{{"BXHOST_CHECK_REPLUG_DIR", folder_}},
            bxtest::scaled(std::chrono::seconds(60)));
        ASSERT_TRUE(child_->waitForOutput([&](const std::string &) {
            return child_->err().find("bxhost: unplug reader Stand1") != std::string::npos;
        })) << child_->output();
    }
    void TearDown() override { rmdir(folder_.c_str()); }

    // The checked process: bxhost's one child.
    pid_t checked() {
        const std::string path = "/proc/" + std::to_string(child_->pid()) + "/task/" +
                                 std::to_string(child_->pid()) + "/children";
        std::FILE *file = std::fopen(path.c_str(), "r");
        long pid = 0;
        if (file != nullptr) {
            if (std::fscanf(file, "%ld", &pid) != 1) {
                pid = 0;
            }
            std::fclose(file);
        }
        return static_cast<pid_t>(pid);
    }

    std::string folder_;
    std::unique_ptr<bxtest::ChildProcess> child_;
};

TEST_F(BxhostCheckHeld, CtrlCEndsTheChecksWithFinalizeAndAWholeReport) {
    child_->signal(SIGINT);
    CheckRun run = parsed(*child_);
    EXPECT_EQ(128 + SIGINT, run.exitCode) << run.out << run.err;
    EXPECT_EQ("skip", run.verdicts["Stand1 unplug"]) << run.out;
    EXPECT_EQ("pass", run.verdicts["finalize"]) << run.out;
    EXPECT_TRUE(withVerdict(run, "fail").empty()) << run.out;
    EXPECT_TRUE(run.summary.is_object()) << run.out;
    bool saidSo = false;
    for (const std::string &note : run.notes) {
        saidSo = saidSo || note.find("interrupted by signal 2") != std::string::npos;
    }
    EXPECT_TRUE(saidSo) << run.out;
}

TEST_F(BxhostCheckHeld, TheCheckedProcessDiesWithBxhost) {
    const pid_t pid = checked();
    ASSERT_GT(pid, 0);
    child_->signal(SIGKILL);
    // Reaped by whoever adopts it once gone, or a zombie until then: either way, not running.
    auto running = [pid] {
        std::FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (file == nullptr) {
            return false;
        }
        char state = '?';
        const int read = std::fscanf(file, "%*d (%*[^)]) %c", &state);
        std::fclose(file);
        return read == 1 && state != 'Z' && state != 'X';
    };
    const auto deadline =
        std::chrono::steady_clock::now() + bxtest::scaled(std::chrono::seconds(30));
    while (running() && std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
    }
    EXPECT_FALSE(running()) << "the checked process " << pid << " outlived bxhost";
    if (running()) {
        kill(pid, SIGKILL);  // it holds bxhost's stderr: finish() would wait for it
    }
    EXPECT_EQ(128 + SIGKILL, child_->finish());
}

}  // namespace
