// What a test program writes on its stderr for a while (a reader library's lines, and those of
// its helpers, which write on the host's stderr), for tests of what a library says.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace bxtest {

// What this process writes on stderr while it lives (the helpers', which write on the host's
// stderr, too), then shown on the real stderr as well.
class CapturedStderr {
  public:
    CapturedStderr() {
        std::fflush(stderr);
        char pattern[] = "/tmp/bx-stderr-XXXXXX";
        file_ = mkstemp(pattern);
        if (file_ >= 0) {
            unlink(pattern);
            saved_ = dup(STDERR_FILENO);
            dup2(file_, STDERR_FILENO);
        }
    }
    ~CapturedStderr() {
        restore();
        if (file_ >= 0) {
            close(file_);
        }
    }
    CapturedStderr(const CapturedStderr &) = delete;
    CapturedStderr &operator=(const CapturedStderr &) = delete;

    // Everything written so far; the capture ends.
    std::string text() {
        restore();
        const std::string out = soFar();
        std::fprintf(stderr, "%s", out.c_str());
        return out;
    }

    // Everything written so far, while the capture goes on.
    std::string soFar() const {
        std::string out;
        char buffer[4096];
        ssize_t n;
        off_t at = 0;
        while (file_ >= 0 && (n = pread(file_, buffer, sizeof buffer, at)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace bxtest
