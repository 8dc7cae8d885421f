// A program run as a child process for end-to-end tests: the whole environment passed on (so
// sanitizer options reach it) with entries replaced or added, stdout and stderr read through
// pipes, and every wait bounded: reaching a bound means a hang, not a slow machine.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/bounds.h"

extern char **environ;

namespace bxtest {

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    ChildProcess(const std::string &program, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env,
                 std::chrono::seconds patience = hangBound())
        : patience_(patience) {
        std::vector<std::string> environment;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (env.count(text.substr(0, text.find('='))) == 0) {
                environment.push_back(text);
            }
        }
        for (const auto &[name, value] : env) {
            environment.push_back(name + "=" + value);
        }
        std::vector<std::string> command{program};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (std::string &arg : command) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        for (std::string &entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        // The death signal follows the thread that forks, not the process: only a child of the
        // main thread (which lives as long as the test program) may have one.
        const pid_t parent = getpid();
        const bool mainThread = static_cast<pid_t>(syscall(SYS_gettid)) == parent;
        pid_ = fork();
        if (pid_ == 0) {
            // Killed with the test program, however it ends (its watchdog kills the rest).
            if (mainThread) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) {
                    _exit(127);
                }
            }
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            // The child gets every signal, whatever this test program blocks.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        }
    }

    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next complete stdout line not returned before; false when stdout ended or nothing
    // came within the patience.
    bool nextLine(std::string &line) {
        const auto deadline = Clock::now() + patience_;
        for (;;) {
            const size_t end = stdout_.find('\n', consumed_);
            if (end != std::string::npos) {
                line = stdout_.substr(consumed_, end - consumed_);
                consumed_ = end + 1;
                return true;
            }
            if (out_ < 0 || !pump(deadline)) {
                return false;
            }
        }
    }

    // Reads on until `done(everything on stdout so far)` holds; false when the output ended or
    // nothing more came within the patience.
    bool waitForOutput(const std::function<bool(const std::string &)> &done) {
        for (;;) {
            if (done(stdout_)) {
                return true;
            }
            if (!pump(Clock::now() + patience_)) {
                return false;
            }
        }
    }

    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // Reads both pipes to their end and reaps the child: its exit code, 128 + N if killed by
    // signal N, or -1 when it did not end within the patience (it is then killed).
    int finish() {
        const auto deadline = Clock::now() + patience_;
        while ((out_ >= 0 || err_ >= 0) && pump(deadline)) {
        }
        if (out_ >= 0 || err_ >= 0 || !awaitExit(deadline)) {
            return -1;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string &out() const { return stdout_; }
    const std::string &err() const { return stderr_; }
    std::string output() const { return "stdout:\n" + stdout_ + "stderr:\n" + stderr_; }

  private:
    // Blocks until a pipe has data or ends; false once both have ended or at the deadline.
    bool pump(Clock::time_point deadline) {
        if (out_ < 0 && err_ < 0) {
            return false;
        }
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) {
            return false;
        }
        drain(out_, fds[0].revents, stdout_);
        drain(err_, fds[1].revents, stderr_);
        return true;
    }

    static void drain(int &fd, short events, std::string &into) {
        if (fd < 0 || events == 0) {
            return;
        }
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }

    // A process that closed its output may still be finishing (sanitizer reports are written
    // before it ends): waits on a pidfd for its end, bounded.
    bool awaitExit(Clock::time_point deadline) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) {
            return true;  // no pidfd: waitpid blocks, and the watchdog bounds it
        }
        pollfd entry{pidfd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const bool ended = left > 0 && poll(&entry, 1, static_cast<int>(left)) == 1;
        close(pidfd);
        return ended;
    }

    const std::chrono::seconds patience_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    int err_ = -1;
    std::string stdout_, stderr_;
    size_t consumed_ = 0;
};

}  // namespace bxtest
