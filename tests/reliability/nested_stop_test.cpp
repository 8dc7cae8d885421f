// Randomized nested stops: capture threads stop and start other readers and themselves from
// inside their callbacks, host threads stop and start the same readers, and readers are
// unplugged and plugged again by monitor passes, all at once. No call may hang (the watchdog
// prints every stack if one does), every answer must be one the re-entrancy rules allow (a host
// thread never gets -10), and afterwards every connection is closed and the model holds. The
// run lasts a fixed number of calls from callbacks, not a time; the seed is printed and
// BX_NESTED_SEED=<n> replays each thread's choices (not their timing).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "answers.h"
#include "reliability_fixture.h"
#include "support/watchdog.h"

namespace bxtest {
namespace {

constexpr int kReaders = 5;
constexpr int kHostThreads = 2;
// The run ends once the callbacks have made this many calls; hosts and passes go on until then.
// Fewer under the sanitizers, whose every call costs some three (ASan) or twenty (TSan) times as
// much: each seed's campaign still nests over a thousand calls, and takes some 25 s (ASan) or
// 40 s (TSan) on 2 busy CPUs instead of 48 and 65.
constexpr int kNestedCallBudget = BX_TEST_SLOWDOWN >= 8   ? 1500
                                  : BX_TEST_SLOWDOWN >= 2 ? 5000
                                                          : 10000;

std::string device(int index) {
    return "usb:0483:2016:nested-" + std::to_string(index);
}

class NestedStops : public ReliabilityTest, public ::testing::WithParamInterface<uint64_t> {
  protected:
    std::string pick(std::mt19937_64 &rng) {
        const std::vector<std::string> live = model().liveIds();
        if (live.empty() || rng() % 16 == 0) {
            const std::vector<std::string> gone = model().goneIds();
            return gone.empty() ? std::string("Upek0") : gone[rng() % gone.size()];
        }
        return live[rng() % live.size()];
    }

    // On capture threads (images, finger events) and on the pass's thread (plug events).
    void nested(Model::Kind kind, const std::string &id, int32_t code) {
        thread_local std::mt19937_64 rng(seed_ ^
                                         std::hash<std::thread::id>()(std::this_thread::get_id()));
        if (rng() % 3 != 0 || budget_.fetch_sub(1) <= 0) {
            return;
        }
        ++nestedCalls_;
        if (kind == Model::Plug) {
            if (code == 20) {
                unexpected_.check("stopCapture in 20", id, stop(id), {0, -12});
            }
            const std::string other = pick(rng);
            unexpected_.check("stopCapture of another in a plug event", other, stop(other),
                              {0, -4, -12});
            return;
        }
        const uint64_t choice = rng() % kCallbackCalls;
        const int32_t result = callFromCallback(choice, id, pick(rng), unexpected_);
        if (choice == 2) {  // a stop of another reader
            ++(result == 0 ? nestedStops_ : result == -10 ? nestedRefusals_ : nestedOther_);
        }
    }

    bool running() const { return budget_.load() > 0; }

    void host(uint64_t seed) {
        std::mt19937_64 rng(seed);
        while (running()) {
            const std::string id = pick(rng);
            if (rng() % 2 == 0) {
                unexpected_.check("host startCapture", id, start(id), {0, -4, -11, -13});
            } else {
                unexpected_.check("host stopCapture", id, stop(id), {0, -4, -12});
            }
        }
    }

    uint64_t seed_ = 0;
    std::atomic<int> budget_{kNestedCallBudget};
    std::atomic<uint64_t> nestedCalls_{0}, nestedStops_{0}, nestedRefusals_{0}, nestedOther_{0};
    UnexpectedAnswers unexpected_;
};

TEST_P(NestedStops, CallbacksAndHostsStoppingEachOthersReadersNeverHangAndAnswerByTheRules) {
    const char *replay = std::getenv("BX_NESTED_SEED");
    seed_ = replay != nullptr ? std::strtoull(replay, nullptr, 10) : GetParam();
    // A campaign of many rounds, each synthesizing new fingers: far longer than one case.
    bxtest::armWatchdog(bxtest::scaled(std::chrono::seconds(480)));
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed_));
    ownLibrary();
    bxsim_set_instant(1);  // an image at every grab: callbacks all the time
    ASSERT_EQ(bxsim_set_image_format(1, 1, 500, 500), 0);
    for (int i = 0; i < kReaders; ++i) {
        ASSERT_GE(bxsim_attach(device(i).c_str()), 1);
    }
    ASSERT_TRUE(pass());
    model().setAction(
        [this](Model::Kind kind, const std::string &id, int32_t code) { nested(kind, id, code); });
    for (const std::string &id : model().liveIds()) {
        unexpected_.check("first startCapture", id, start(id), {0});
    }

    std::vector<std::thread> hosts;
    for (int i = 0; i < kHostThreads; ++i) {
        hosts.emplace_back([this, i] { host(seed_ + 1 + static_cast<uint64_t>(i)); });
    }
    std::mt19937_64 rng(seed_);
    uint64_t passes = 0;
    while (running()) {
        // At least two readers stay attached, so that the hosts always have some to restart.
        const std::string name = device(static_cast<int>(rng() % kReaders));
        if (bxsim_reader_count(name.c_str()) == 0) {
            bxsim_attach(name.c_str());
        } else if (bxsim_reader_count(nullptr) > 2) {
            bxsim_detach(name.c_str());
        }
        ASSERT_TRUE(pass());
        ++passes;
        // Paced by the callbacks: the next plug change once they have made some calls (the
        // bound only keeps the pace if they pause; nothing depends on it).
        const uint64_t target = nestedCalls_.load() + 20;
        model().waitFor([&](const Model::Counts &) { return nestedCalls_ >= target || !running(); },
                        std::chrono::seconds(5));
    }
    for (std::thread &thread : hosts) {
        thread.join();
    }
    model().setAction(nullptr);
    for (const std::string &id : model().liveIds()) {
        unexpected_.check("last stopCapture", id, stop(id), {0, -12});
    }
    bxsim_detach_all();
    ASSERT_TRUE(pass());
    EXPECT_EQ(simStats().open_connections, 0u);
    std::printf(
        "%llu passes, %llu calls from callbacks; stops of another reader from a capture "
        "thread: %llu done, %llu refused with -10, %llu other\n",
        static_cast<unsigned long long>(passes),
        static_cast<unsigned long long>(nestedCalls_.load()),
        static_cast<unsigned long long>(nestedStops_.load()),
        static_cast<unsigned long long>(nestedRefusals_.load()),
        static_cast<unsigned long long>(nestedOther_.load()));
    for (const std::string &answer : unexpected_.all()) {
        ADD_FAILURE() << "not an answer the rules allow: " << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NestedStops, ::testing::Values(11, 12, 13, 14));

}  // namespace
}  // namespace bxtest
