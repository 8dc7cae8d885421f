// bxhost's session under a slow consumer, driven by its callbacks directly: capture makes the
// capture thread wait for the writer and loses nothing; release() and a signal end the wait at
// once; watch and view drop the callbacks' events beyond the queue bound and say how many.
// Every verdict follows from events (what next() hands over, a thread returning), not time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "bxhost/session.h"

namespace bxhost {
namespace {

constexpr int kSide = 300;  // a raw image of 90 000 bytes: more than a pipe holds

// Standard output replaced by a pipe that nobody reads until drain(): the writer, writing the
// images to "-", is stuck on its first image until then.
class StuckStdout {
  public:
    StuckStdout() {
        EXPECT_EQ(0, pipe2(pipe_, O_CLOEXEC));
        saved_ = dup(STDOUT_FILENO);
        dup2(pipe_[1], STDOUT_FILENO);
    }
    ~StuckStdout() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(pipe_[1]);
        if (reader_.joinable()) {
            reader_.join();
        }
        close(pipe_[0]);
    }
    // Reads everything from now on, on a thread of its own, until the pipe closes.
    void drain() {
        reader_ = std::thread([this] {
            char buffer[65536];
            while (read(pipe_[0], buffer, sizeof buffer) > 0) {
                bytes_ += sizeof buffer;
            }
        });
    }
    // Closes the write ends, so that the reader thread ends once the writer is done.
    void finish() {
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
    std::atomic<size_t> bytes_{0};
    std::thread reader_;
};

SessionConfig capturing() {
    SessionConfig config;
    config.imagesPerReader = 1000;
    config.outFolder = "-";
    config.format = ImageFormat::Raw;
    return config;
}

// Takes events until `enough` says the ones taken so far suffice (a hang is the test's timeout).
std::vector<Report> takeUntil(Session &session,
                              const std::function<bool(const std::vector<Report> &)> &enough) {
    std::vector<Report> taken;
    while (!enough(taken)) {
        for (Report &event :
             session.next(std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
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

struct Releaser {
    const char *name;
    void (*release)(Session &);
};

class SessionBackPressure : public testing::TestWithParam<Releaser> {};

TEST_P(SessionBackPressure, TheCaptureThreadWaitsForTheWriterUntilReleased) {
    StuckStdout out;
    const std::vector<unsigned char> pixels(kSide * kSide, 0x80);
    {
        Session session(Driver{}, capturing());
        // One image more than the writer may hold: the last one must wait.
        std::atomic<int> returned{0};
        std::thread capture([&] {
            for (size_t i = 0; i < kWriterImages + 1; ++i) {
                Session::onImage("Upek1", kSide, kSide, pixels.data(), 500, 500);
                ++returned;
            }
        });
        std::vector<Report> events = takeUntil(session, [](const std::vector<Report> &taken) {
            return imagesKept(taken) >= kWriterImages;
        });
        // The writer holds its bound and has written nothing: the next image is not taken.
        EXPECT_EQ(kWriterImages, imagesKept(events));
        GetParam().release(session);
        capture.join();  // released: it returns without the writer having written anything
        EXPECT_EQ(static_cast<int>(kWriterImages + 1), returned.load());
        events =
            takeUntil(session, [](const std::vector<Report> &taken) { return !taken.empty(); });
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
    out.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Releasers, SessionBackPressure,
    testing::Values(Releaser{"Release", [](Session &session) { session.release(); }},
                    Releaser{"Signal", [](Session &session) { session.interrupt(SIGINT); }}),
    [](const testing::TestParamInfo<Releaser> &info) { return std::string(info.param.name); });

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
