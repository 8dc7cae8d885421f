// bxhost's session under a slow consumer, driven by its callbacks directly: capture makes the
// capture thread wait for the writer and loses nothing; release() and a signal end the wait at
// once; watch and view drop the callbacks' events beyond the queue bound and say how many.
// Every verdict follows from events (what next() hands over, a thread returning), not time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bxhost/session.h"
#include "support/bounds.h"

namespace bxhost {
namespace {

constexpr int kSide = 300;  // a raw image of 90 000 bytes: more than a pipe holds

// Standard output's descriptor replaced by a pipe that nobody reads until drain(): the writer,
// writing the images to "-", is stuck on its first image until then. The test's own printing
// (gtest's, through the stdout stream) goes on to the real standard output meanwhile, so that a
// failing check is reported instead of blocking behind the pipe it would fill.
class StuckStdout {
  public:
    StuckStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        aside_ = fdopen(dup(saved_), "w");
        if (aside_ != nullptr) {
            // glibc's standard streams are plain variables, made to be set.
            original_ = stdout;
            stdout = aside_;
        }
        EXPECT_NE(nullptr, aside_);
        EXPECT_EQ(0, pipe2(pipe_, O_CLOEXEC));
        dup2(pipe_[1], STDOUT_FILENO);
    }
    ~StuckStdout() {
        finish();
        if (pipe_[0] >= 0) {
            close(pipe_[0]);
        }
        if (aside_ != nullptr) {
            std::fflush(aside_);
            stdout = original_;
            std::fclose(aside_);
        }
        close(saved_);
    }
    // Reads everything from now on, on a thread of its own, until the pipe closes.
    void drain() {
        if (reader_.joinable()) {
            return;
        }
        reader_ = std::thread([this] {
            char buffer[65536];
            while (read(pipe_[0], buffer, sizeof buffer) > 0) {
            }
        });
    }
    // Gives standard output back and closes the pipe's write end, so that the reader thread
    // ends once the writer is done.
    void finish() {
        if (pipe_[1] < 0) {
            return;
        }
        dup2(saved_, STDOUT_FILENO);
        close(pipe_[1]);
        pipe_[1] = -1;
        if (reader_.joinable()) {
            reader_.join();
        }
    }

  private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    FILE *aside_ = nullptr;     // the real standard output, as a stream for gtest
    FILE *original_ = nullptr;  // the stdout stream before, put back at the end
    std::thread reader_;
};

SessionConfig capturing() {
    SessionConfig config;
    config.imagesPerReader = 1000;
    config.outFolder = "-";
    config.format = ImageFormat::Raw;
    return config;
}

// Takes events until `enough` says the ones taken so far suffice, or the patience runs out
// (a hang: the test fails with what it has).
std::vector<Report> takeUntil(Session &session,
                              const std::function<bool(const std::vector<Report> &)> &enough) {
    std::vector<Report> taken;
    const auto deadline = std::chrono::steady_clock::now() + bxtest::hangBound();
    while (!enough(taken)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ADD_FAILURE() << "no more events within " << bxtest::hangBound().count() << " s";
            break;
        }
        for (Report &event : session.next(std::min(deadline, now + std::chrono::seconds(1)))) {
            taken.push_back(std::move(event));
        }
    }
    return taken;
}

size_t imagesKept(const std::vector<Report> &events) {
    size_t kept = 0;
    for (const Report &event : events) {
        kept += event.kind == Report::Kind::Image && event.sequence > 0 ? 1 : 0;
    }
    return kept;
}

// A capture thread that hands `images` images to the session, one after the other. However
// the test ends, the thread is released and joined, and standard output drained, before the
// session goes (its writer drains its queue into standard output).
class CaptureThread {
  public:
    CaptureThread(Session &session, StuckStdout &out, size_t images)
        : session_(session), out_(out), pixels_(kSide * kSide, 0x80), thread_([this, images] {
              for (size_t i = 0; i < images; ++i) {
                  Session::onImage("Upek1", kSide, kSide, pixels_.data(), 500, 500);
                  ++returned_;
              }
          }) {}
    ~CaptureThread() {
        session_.release();
        join();
        out_.drain();
    }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Image callbacks that have returned.
    size_t returned() const { return returned_.load(); }

    // Waits until the thread waits in the session for room, or has returned `all` callbacks,
    // whichever comes first (or the patience runs out).
    void awaitWaitingOrDone(size_t all) {
        const auto deadline = std::chrono::steady_clock::now() + bxtest::hangBound();
        while (session_.waitingForRoom() == 0 && returned() < all &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Waits until the thread has returned `all` callbacks (or the patience runs out).
    void awaitDone(size_t all) {
        const auto deadline = std::chrono::steady_clock::now() + bxtest::hangBound();
        while (returned() < all && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

  private:
    Session &session_;
    StuckStdout &out_;
    const std::vector<unsigned char> pixels_;
    std::atomic<size_t> returned_{0};
    std::thread thread_;
};

struct Releaser {
    const char *name;
    void (*release)(Session &);
};

void PrintTo(const Releaser &releaser, std::ostream *out) {
    *out << releaser.name;
}

class SessionBackPressure : public testing::TestWithParam<Releaser> {};

TEST_P(SessionBackPressure, TheCaptureThreadWaitsForTheWriterUntilReleased) {
    StuckStdout out;
    Session session(Driver{}, capturing());
    // One image more than the writer may hold: the last one must wait.
    constexpr size_t kImages = kWriterImages + 1;
    CaptureThread capture(session, out, kImages);
    capture.awaitWaitingOrDone(kImages);
    // The writer holds its bound and has written nothing: the next image is not taken.
    ASSERT_EQ(kWriterImages, capture.returned()) << "the writer took more than its bound";
    ASSERT_EQ(1u, session.waitingForRoom());
    std::vector<Report> events = takeUntil(session, [](const std::vector<Report> &taken) {
        return imagesKept(taken) >= kWriterImages;
    });
    EXPECT_EQ(kWriterImages, imagesKept(events));
    GetParam().release(session);
    // Released: it returns without the writer having written anything.
    capture.awaitDone(kImages);
    ASSERT_EQ(kImages, capture.returned()) << "still waiting after " << GetParam().name;
    capture.join();
    events = takeUntil(session, [](const std::vector<Report> &taken) { return !taken.empty(); });
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(Report::Kind::Image, events[0].kind);
    EXPECT_EQ(0, events[0].sequence) << "an image after the release is not saved";
    out.drain();
    session.closeWriter();  // writes the images it holds: every image kept is written
    size_t saved = 0;
    for (const Report &event : session.next(std::chrono::steady_clock::now())) {
        if (event.kind == Report::Kind::Saved) {
            EXPECT_EQ("", event.error);
            ++saved;
        }
    }
    EXPECT_EQ(kWriterImages, saved);
}

// The event queue full (the main thread behind): a capture thread's next event waits for room
// in it, until released the same ways.
TEST_P(SessionBackPressure, TheCaptureThreadWaitsForTheQueueUntilReleased) {
    Session session(Driver{}, capturing());
    for (size_t i = 0; i < kQueuedEvents; ++i) {
        Session::onStatus("Upek1", 11);
    }
    std::atomic<bool> returned{false};
    std::thread capture([&] {
        Session::onStatus("Upek1", 10);
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + bxtest::hangBound();
    while (session.waitingForRoom() == 0 && !returned &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(returned.load()) << "an event past the queue's bound was not held back";
    EXPECT_EQ(1u, session.waitingForRoom());
    GetParam().release(session);
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(returned.load()) << "still waiting after " << GetParam().name;
    session.release();  // however the test went, the thread is let go before it is joined
    capture.join();
}

INSTANTIATE_TEST_SUITE_P(
    Releasers, SessionBackPressure,
    testing::Values(Releaser{"Release", [](Session &session) { session.release(); }},
                    Releaser{"Signal", [](Session &session) { session.interrupt(SIGINT); }},
                    // The first file that cannot be written ends the capture: nothing may wait on.
                    Releaser{"WriteFailure",
                             [](Session &session) {
                                 session.writeFailed(
                                     "cannot write s/Upek1-0003.png: No space left on device");
                             }},
                    // The main thread stops this reader: its capture thread must be free to end.
                    Releaser{"StoppingTheReader",
                             [](Session &session) { session.stopping("Upek1"); }}),
    [](const testing::TestParamInfo<Releaser> &info) { return std::string(info.param.name); });

TEST(SessionStopping, AnotherReaderStoppedReleasesNoOne) {
    Session session(Driver{}, capturing());
    for (size_t i = 0; i < kQueuedEvents; ++i) {
        Session::onStatus("Upek1", 11);
    }
    std::atomic<bool> returned{false};
    std::thread capture([&] {
        Session::onStatus("Upek1", 10);
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + bxtest::hangBound();
    while (session.waitingForRoom() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session.stopping("Upek2");
    // Upek1's thread is still held: taking the queue is what lets it go.
    EXPECT_EQ(1u, session.waitingForRoom());
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(kQueuedEvents, session.next(std::chrono::steady_clock::now()).size());
    capture.join();
    EXPECT_TRUE(returned.load());
}

TEST(SessionDropping, WatchDropsTheEventsBeyondTheBoundAndCountsThem) {
    Session session(Driver{}, SessionConfig{});
    constexpr size_t kExtra = 10;
    for (size_t i = 0; i < kQueuedEvents + kExtra; ++i) {
        Session::onStatus("Upek1", 11);
    }
    Session::onPlug("Upek2", 21);  // plug events are never dropped
    std::deque<Report> events = session.next(std::chrono::steady_clock::now());
    ASSERT_EQ(kQueuedEvents + 2, events.size());
    EXPECT_EQ(Report::Kind::Plug, events[kQueuedEvents].kind);
    EXPECT_EQ(Report::Kind::Dropped, events.back().kind);
    EXPECT_EQ(kExtra, events.back().count);
    // The count is told once; the queue takes events again.
    Session::onStatus("Upek1", 10);
    events = session.next(std::chrono::steady_clock::now());
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(Report::Kind::Status, events[0].kind);
}

TEST(SessionDropping, TheViewsPixelsAreBoundedToo) {
    SessionConfig config;
    config.keepPixels = true;
    Session session(Driver{}, config);
    constexpr int kSize = 1000;
    const std::vector<unsigned char> pixels(kSize * kSize, 0x40);
    const size_t fit = kQueuedPixelBytes / pixels.size();
    for (size_t i = 0; i < fit + 5; ++i) {
        Session::onImage("Upek1", kSize, kSize, pixels.data(), 500, 500);
    }
    std::deque<Report> events = session.next(std::chrono::steady_clock::now());
    ASSERT_EQ(fit + 1, events.size());
    EXPECT_EQ(Report::Kind::Dropped, events.back().kind);
    EXPECT_EQ(5u, events.back().count);
}

}  // namespace
}  // namespace bxhost
