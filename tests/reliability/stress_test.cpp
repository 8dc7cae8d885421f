// Randomized concurrent stress: host threads call random operations (live, stale and bogus ids;
// start, stop, the optional slots; now and then finalize and initialize) and the driver's own
// callbacks call back into it, while the simulator plugs and unplugs readers in bursts of tens,
// fingers come, grabs fail and cancels are ignored. Afterwards a clean finalize, the library's
// accounting and the host model must agree. The seed is printed; BX_STRESS_SEED=<n> replays
// one (the operation sequences of every thread; thread timing is not replayable),
// BX_STRESS_SECONDS sets the duration (default 20), BX_STRESS_BURST the most readers plugged
// at once (default 40), and BX_STRESS_TRACE prints the state at each burst.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "answers.h"
#include "reliability_fixture.h"
#include "support/watchdog.h"

namespace bxtest {
namespace {

constexpr int kHostThreads = 4;
constexpr int kDevicePool = 96;                   // device strings the plugger draws from
constexpr std::chrono::seconds kSessionTime{11};  // two passes after the first

uint64_t envNumber(const char *name, uint64_t fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string device(int index) {
    return "usb:0483:2016:stress-" + std::to_string(index);
}

class Stress : public ReliabilityTest, public ::testing::WithParamInterface<uint64_t> {
  protected:
    std::string pickId(std::mt19937_64 &rng) {
        static const char *bogus[] = {"",       "Upek0",      "Upek",         "upek1",   "Upek1 ",
                                      "Upek-1", "Upek999999", "Upek12345678", "\xff\xfe"};
        const unsigned kind = rng() % 10;
        if (kind < 6) {
            const std::vector<std::string> live = model().liveIds();
            if (!live.empty()) {
                return live[rng() % live.size()];
            }
        } else if (kind < 8) {
            const std::vector<std::string> gone = model().goneIds();
            if (!gone.empty()) {
                return gone[rng() % gone.size()];
            }
        }
        return bogus[rng() % (sizeof bogus / sizeof *bogus)];
    }

    void hostThread(uint64_t seed) {
        std::mt19937_64 rng(seed);
        while (!done_.load()) {
            if (model().liveIds().empty()) {
                // Nothing registered: wait for the monitor rather than spin on unknown ids.
                const uint64_t plugged = model().counts().plugged;
                model().waitFor([plugged](const Model::Counts &c) { return c.plugged > plugged; },
                                std::chrono::milliseconds(50));
            }
            const std::string id = pickId(rng);
            const unsigned op = rng() % 100;
            ++operations_;
            if (op < 35) {
                unexpected_.check("startCapture", id, start(id), {0, -4, -11, -13});
            } else if (op < 65) {
                unexpected_.check("stopCapture", id, stop(id), {0, -4, -12});
            } else if (op < 85) {
                const int32_t value = static_cast<int32_t>(rng());
                int32_t result = 0;
                switch (rng() % 4) {
                    case 0:
                        result = driver().optionalOperation1(id.c_str(), value);
                        break;
                    case 1:
                        result = driver().optionalOperation2(id.c_str());
                        break;
                    case 2:
                        result = driver().optionalOperation9(id.c_str(), value);
                        break;
                    default:
                        result = driver().optionalOperation16(id.c_str(), value, -value);
                        break;
                }
                unexpected_.check("optionalOperation", id, result, {-4, -6});
            } else if (op < 88) {
                unexpected_.check("stopCapture(null)", "", driver().stopCapture(nullptr), {-4});
            } else if (op < 90) {
                // Lifecycle calls of host threads are serialized, so the model knows whose
                // readers a successful finalize deleted.
                // A session lasts at least kSessionTime, so its monitor gets to its later passes
                // (which report removals) before a finalize ends it.
                std::lock_guard<std::mutex> lock(lifecycle_);
                const auto now = std::chrono::steady_clock::now();
                if (rng() % 2 == 0 && (!running_ || now - sessionStart_ > kSessionTime)) {
                    const int32_t result = driver().finalize();
                    unexpected_.check("finalize", "", result, {0, -9});
                    if (result == 0) {
                        model().sessionEnded();
                        running_ = false;
                        ++cycles_;
                    }
                } else {
                    const int32_t result = driver().initialize(&Model::plug);
                    unexpected_.check("initialize", "", result, {0, -7});
                    if (result == 0) {
                        running_ = true;
                        sessionStart_ = now;
                    }
                }
            } else {
                const char *name = driver().getName();
                if (name == nullptr || std::string(name) != "Upek") {
                    unexpected_.check("getName", "", 1, {0});
                }
            }
        }
    }

    // Calls from inside the driver's callbacks: re-entrant ones, including the refused kinds.
    void callbackAction(Model::Kind kind, const std::string &id, int32_t code) {
        thread_local std::mt19937_64 rng(seed_ ^
                                         std::hash<std::thread::id>()(std::this_thread::get_id()));
        if (rng() % 8 != 0) {
            return;
        }
        ++reentrantCalls_;
        if (kind == Model::Plug) {
            if (code == 21) {
                unexpected_.check("startCapture in 21", id, start(id), {0, -11, -13});
            } else {
                unexpected_.check("stopCapture in 20", id, stop(id), {0, -12});
            }
            unexpected_.check("finalize in plug", "", driver().finalize(), {-9, -10});
            return;
        }
        const uint64_t choice = rng() % (kCallbackCalls + 2);
        if (choice < kCallbackCalls) {
            callFromCallback(choice, id, pickId(rng), unexpected_);
        } else if (choice == kCallbackCalls) {
            // -9 once another finalize is under way.
            unexpected_.check("finalize in callback", "", driver().finalize(), {-10, -9});
        } else {
            unexpected_.check("initialize in callback", "", driver().initialize(&Model::plug),
                              {-7});
        }
    }

    // Bursts of plugs and unplugs, fingers, scripted messages and library faults.
    void plugger(uint64_t seed) {
        std::mt19937_64 rng(seed);
        std::set<int> attached;
        while (!done_.load()) {
            // Paced by the monitor: a burst after each enumeration, or every 400 ms.
            bxsim_wait_enumerations(simStats().enumerate_calls + 1, 400);
            ++bursts_;
            if (std::getenv("BX_STRESS_TRACE") != nullptr) {
                const Model::Counts c = model().counts();
                std::printf("burst %" PRIu64 ": enumerations %" PRIu64
                            ", attached %d, live %zu, x21 %" PRIu64 ", x20 %" PRIu64 "\n",
                            bursts_.load(), shim::calls(shim::Call::Enumerate),
                            bxsim_reader_count(nullptr), model().liveIds().size(), c.plugged,
                            c.unplugged);
            }
            const unsigned plugs = static_cast<unsigned>(burst_ / 4 + rng() % (burst_ * 3 / 4 + 1));
            for (unsigned i = 0; i < plugs; ++i) {
                const int index = static_cast<int>(rng() % kDevicePool);
                const std::string name = device(index);
                if (bxsim_attach(name.c_str()) >= 1) {
                    ++attaches_;
                    attached.insert(index);
                    bxsim_set_finger_period(name.c_str(), 5 + rng() % 60);
                    if (rng() % 4 == 0) {
                        const uint32_t messages[] = {0x30000001u, 0x2FFFFFFFu, 0x40000000u};
                        bxsim_script_messages(name.c_str(), messages, 3);
                    }
                }
            }
            const unsigned unplugs = static_cast<unsigned>(rng() % (burst_ * 3 / 4 + 1));
            for (unsigned i = 0; i < unplugs && !attached.empty(); ++i) {
                auto it = attached.begin();
                std::advance(it, static_cast<long>(rng() % attached.size()));
                detaches_ += static_cast<uint64_t>(bxsim_detach(device(*it).c_str()));
                attached.erase(it);
            }
            if (rng() % 10 == 0) {
                detaches_ += static_cast<uint64_t>(bxsim_detach_all());
                attached.clear();
            }
            switch (rng() % 8) {
                case 0:
                    bxsim_fail(BXSIM_CALL_GRAB, static_cast<uint32_t>(rng() % 20), 5, 0);
                    ++faults_;
                    break;
                case 1:
                    bxsim_fail(BXSIM_CALL_OPEN, static_cast<uint32_t>(rng() % 5), 2, 0);
                    ++faults_;
                    break;
                case 2:
                    // Rare: a failed enumeration costs the monitor a whole back-off.
                    if (rng() % 6 == 0) {
                        bxsim_fail(BXSIM_CALL_ENUMERATE, 0, 1, 0);
                        ++faults_;
                    }
                    break;
                case 3:
                    bxsim_set_ignore_foreign_cancel(static_cast<int>(rng() % 2));
                    break;
                default:
                    break;
            }
        }
        for (int index = 0; index < kDevicePool + 20; ++index) {
            bxsim_set_finger_period(device(index).c_str(), 0);
        }
    }

    uint64_t seed_ = 0;
    uint64_t burst_ = 40;            // most readers plugged in one burst (BX_STRESS_BURST)
    std::atomic<bool> done_{false};  // set by the test thread to end every worker
    std::mutex lifecycle_;  // serializes the host threads' initialize and finalize; guards:
    bool running_ = true;
    std::chrono::steady_clock::time_point sessionStart_ = std::chrono::steady_clock::now();
    UnexpectedAnswers unexpected_;
    std::atomic<uint64_t> operations_{0}, reentrantCalls_{0}, cycles_{0}, bursts_{0};
    std::atomic<uint64_t> attaches_{0}, detaches_{0}, faults_{0};
};

TEST_P(Stress, RandomOperationsAgainstBurstsOfPlugsKeepTheModel) {
    seed_ = envNumber("BX_STRESS_SEED", GetParam());
    const uint64_t seconds = envNumber("BX_STRESS_SECONDS", 20);
    burst_ = std::max<uint64_t>(envNumber("BX_STRESS_BURST", 40), 1);
    // The run itself, then time for the workers and the last finalize (scaled like every
    // bound); slow runs (valgrind) may set BX_WATCHDOG_SECONDS higher still.
    armWatchdog(std::max(std::chrono::seconds(seconds) + scaled(std::chrono::seconds(120)),
                         std::chrono::seconds(envNumber("BX_WATCHDOG_SECONDS", 0))));
    std::printf("stress seed %" PRIu64 " for %" PRIu64 " s (replay: BX_STRESS_SEED=%" PRIu64 ")\n",
                seed_, seconds, seed_);
    std::fflush(stdout);

    model().setAction([this](Model::Kind kind, const std::string &id, int32_t code) {
        callbackAction(kind, id, code);
    });
    for (int i = 0; i < 20; ++i) {  // the first pass already has readers to register
        ASSERT_GE(bxsim_attach(device(kDevicePool + i).c_str()), 1);
        bxsim_set_finger_period(device(kDevicePool + i).c_str(), 20);
    }
    ASSERT_EQ(driver().initialize(&Model::plug), 0);
    std::vector<std::thread> threads;
    threads.emplace_back([this] { plugger(seed_ * 7919); });
    for (int i = 0; i < kHostThreads; ++i) {
        threads.emplace_back(
            [this, i] { hostThread(seed_ * 7919 + 1 + static_cast<uint64_t>(i)); });
    }
    {
        // The test thread only waits for the time to pass.
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(mutex);
        never.wait_for(lock, std::chrono::seconds(seconds), [] { return false; });
    }
    // However slow the machine, the run goes on until plugs and images have come (what is
    // checked below), not only until the time is up.
    EXPECT_TRUE(model().waitFor([](const Model::Counts &c) {
        return c.plugged > 0 && c.images > 0;
    })) << "no plug or no image";
    done_ = true;
    const auto ending = std::chrono::steady_clock::now();
    for (std::thread &thread : threads) {
        thread.join();
    }
    const auto joined = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(lifecycle_);
        const int32_t result = driver().finalize();
        EXPECT_TRUE(result == 0 || result == -9) << result;
        model().sessionEnded();
    }
    model().setAction(nullptr);
    bxsim_detach_all();
    const auto finalized = std::chrono::steady_clock::now();
    using Ms = std::chrono::milliseconds;
    std::printf(
        "stress seed %" PRIu64 ": workers ended in %lld ms, the final finalize took %lld ms\n",
        seed_, static_cast<long long>(std::chrono::duration_cast<Ms>(joined - ending).count()),
        static_cast<long long>(std::chrono::duration_cast<Ms>(finalized - joined).count()));

    const Model::Counts counts = model().counts();
    std::printf("stress seed %" PRIu64 ": %" PRIu64 " host operations, %" PRIu64
                " re-entrant calls, %" PRIu64 " finalize/initialize cycles, %" PRIu64
                " bursts (%" PRIu64 " attaches, %" PRIu64 " detaches), %" PRIu64
                " scripted faults, %" PRIu64 " enumerations; events: %" PRIu64 " x21, %" PRIu64
                " x20, %" PRIu64 " images, %" PRIu64 " status\n",
                seed_, operations_.load(), reentrantCalls_.load(), cycles_.load(), bursts_.load(),
                attaches_.load(), detaches_.load(), faults_.load(),
                shim::calls(shim::Call::Enumerate), counts.plugged, counts.unplugged, counts.images,
                counts.statuses);
    for (const std::string &what : unexpected_.all()) {
        ADD_FAILURE() << "seed " << seed_ << ": unexpected result " << what;
    }
    EXPECT_GT(counts.plugged, 0u);
    EXPECT_GT(counts.images, 0u);
    // The fixture then checks the library's accounting and the model's rules.
}

INSTANTIATE_TEST_SUITE_P(Seeds, Stress, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace bxtest
