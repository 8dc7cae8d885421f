// libFuzzer target: each input is a script of host calls (from three lanes: the main lane with
// monitor passes and initialize / finalize, and two host threads) and of reader-library
// behaviour (readers with odd device strings, lists the library would never build, fingers,
// progress messages, failures, ignored cancels). Passes are runOnePass calls on the stopped
// driver, so no input waits for a 5-second pass. Every callback is checked by the host model;
// after the script the driver is emptied and the library's accounting must balance. A broken
// rule aborts, so libFuzzer keeps the input.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/capture_upek.h"
#include "model.h"
#include "reader_shim.h"
#include "simulator/bxsim.h"

namespace {

using bxtest::Model;
namespace shim = bxtest::shim;

constexpr size_t kMaxOps = 48;
constexpr int kPool = 4;  // device strings an input's ops refer to by index

[[noreturn]] void broken(const std::string &what) {
    std::fprintf(stderr, "driver_fuzz: %s\n", what.c_str());
    std::abort();
}

// Reads the input front to back; past the end every read is 0.
class Script {
  public:
    Script(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return value;
    }
    std::string bytes(size_t count) {
        std::string text;
        while (count-- > 0 && more()) {
            text.push_back(static_cast<char>(byte()));
        }
        return text;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Device strings: plain ones, and ones at and around the driver's and the list item's limits.
std::string deviceString(Script &script, uint8_t kind, int index) {
    const char fill = static_cast<char>('a' + index);
    switch (kind % 7) {
        case 0:
            return "";  // the simulator refuses it; in a list it is an empty item
        case 1:
            return std::string(299, fill);
        case 2:
            return std::string(300, fill);
        case 3:
            return std::string(515, fill);
        case 4:
            return std::string(516, fill);  // too long for a reader; fills a whole list item
        case 5:
            return script.bytes(script.byte() % 40);  // any bytes, non-ASCII, embedded NUL
        default:
            return "usb:fuzz:" + std::to_string(index);
    }
}

enum Op : uint8_t {
    Attach,
    Detach,
    Pass,
    Start,
    Stop,
    Optional,
    Finger,
    Messages,
    Fail,
    Instant,
    IgnoreCancel,
    Initialize,
    Finalize,
    OverrideList,
    CallbackCalls,
    WaitGrab,
    OpKinds
};

struct Step {
    Op op;
    uint8_t a, b, c;
    uint32_t word;
    std::string text;
    std::vector<std::string> list;
    std::vector<uint32_t> messages;
};

class Run {
  public:
    Run() : driver_(std::make_unique<bx::BxCaptureUpek>()) {}

    void execute(Script &script) {
        std::vector<Step> lanes[3];
        for (size_t n = 0; n < kMaxOps && script.more(); ++n) {
            const uint8_t head = script.byte();
            Step step{static_cast<Op>(head % OpKinds),
                      script.byte(),
                      script.byte(),
                      script.byte(),
                      0,
                      {},
                      {},
                      {}};
            const int lane = (head >> 5) % 3;
            switch (step.op) {
                case Attach:
                    step.text = deviceString(script, step.a, step.b % kPool);
                    break;
                case Messages:
                    for (uint8_t i = 0; i < step.a % 5; ++i) {
                        step.messages.push_back(script.word());
                    }
                    break;
                case OverrideList:
                    for (uint8_t i = 0; i < step.a % 6; ++i) {
                        const uint8_t kind = script.byte();
                        step.list.push_back(deviceString(script, kind, script.byte() % kPool));
                    }
                    break;
                case Optional:
                    step.word = script.word();
                    break;
                default:
                    break;
            }
            // Passes and the lifecycle stay on the main lane, which knows whether it runs.
            const bool mainOnly = step.op == Pass || step.op == Initialize || step.op == Finalize ||
                                  step.op == OverrideList;
            lanes[mainOnly ? 0 : lane].push_back(std::move(step));
        }
        std::thread host1([&] { runLane(lanes[1]); });
        std::thread host2([&] { runLane(lanes[2]); });
        runLane(lanes[0]);
        host1.join();
        host2.join();
    }

    // Empties the driver, shuts the library and checks that nothing was lost.
    void finish() {
        Model::instance().setAction(nullptr);
        bxsim_set_instant(0);
        bxsim_set_ignore_foreign_cancel(0);
        for (int call = 0; call < BXSIM_CALL_KINDS; ++call) {
            bxsim_fail(static_cast<bxsim_call>(call), 0, 0, 0);
        }
        shim::overrideLists({}, 0);
        if (running_) {
            expect("final finalize", driver_->finalize(), {0});
            Model::instance().sessionEnded();
        }
        bxsim_detach_all();
        if (!pass()) {
            broken("the emptying pass failed");
        }
        if (!Model::instance().liveIds().empty()) {
            broken("readers left after the emptying pass");
        }
        ABSTerminate();
        driver_.reset();
        if (bxsim_wait_no_grab(5000) != 0) {
            broken("a grab still runs after every reader is gone");
        }
        bxsim_stats s;
        bxsim_get_stats(&s);
        if (s.init_depth != 0 || s.unbalanced_terminates != 0 || s.open_connections != 0 ||
            s.bad_closes != 0 || s.lists_outstanding != 0 || s.images_outstanding != 0 ||
            s.double_frees != 0 || s.unknown_frees != 0 || s.calls_while_uninitialized != 0 ||
            shim::ownListsOutstanding() != 0) {
            char text[400];
            std::snprintf(text, sizeof text,
                          "accounting: depth %d unbalanced %u open %u bad closes %u lists %u "
                          "images %u double frees %u unknown frees %u uninitialized calls %u "
                          "own lists %llu",
                          s.init_depth, s.unbalanced_terminates, s.open_connections, s.bad_closes,
                          s.lists_outstanding, s.images_outstanding, s.double_frees,
                          s.unknown_frees, s.calls_while_uninitialized,
                          static_cast<unsigned long long>(shim::ownListsOutstanding()));
            broken(text);
        }
        for (const std::string &violation : Model::instance().violations()) {
            broken("model: " + violation);
        }
    }

    // The driver keeps the plug callback of its last initialize: one cycle with no reader
    // attached gives the passes theirs.
    void primeCallback() {
        expect("priming initialize", driver_->initialize(&Model::plug), {0});
        expect("priming finalize", driver_->finalize(), {0});
    }

  private:
    // Written by the main lane only; read there and by callbacks, which answer differently on
    // a stopped driver (readers registered by the script's passes capture without a monitor).
    std::atomic<bool> running_{false};

    static void expect(const char *what, int32_t result, std::initializer_list<int32_t> allowed) {
        for (int32_t ok : allowed) {
            if (result == ok) {
                return;
            }
        }
        broken(std::string(what) + " returned " + std::to_string(result));
    }

    bool pass() {
        const bool enumerated = driver_->runOnePass();
        Model::instance().passEnded();
        return enumerated;
    }

    // Ids by selector: live ones, gone ones, and ids that were never given.
    std::string id(uint8_t selector) {
        static const char *bogus[] = {"",          "Upek0",       "Upek",           "upek1",
                                      "Upek1\xff", "Upek0000001", "Upek99999999999"};
        const std::vector<std::string> live = Model::instance().liveIds();
        const std::vector<std::string> gone = Model::instance().goneIds();
        if (selector < 160 && !live.empty()) {
            return live[selector % live.size()];
        }
        if (selector < 220 && !gone.empty()) {
            return gone[selector % gone.size()];
        }
        return bogus[selector % (sizeof bogus / sizeof *bogus)];
    }

    int32_t start(const std::string &which) {
        Model::instance().startBegins(which);
        const int32_t result =
            driver_->startCapture(which.c_str(), &Model::status, &Model::image, nullptr);
        Model::instance().startEnds(which, result);
        return result;
    }

    int32_t stop(const std::string &which) {
        const uint64_t began = Model::instance().stopBegins();
        const int32_t result = driver_->stopCapture(which.c_str());
        Model::instance().stopEnds(which, began, result);
        return result;
    }

    std::string pooled(uint8_t index) { return pool_[index % kPool]; }

    void runLane(const std::vector<Step> &steps) {
        for (const Step &step : steps) {
            runStep(step);
        }
    }

    void runStep(const Step &step) {
        if (trace_) {
            static const char *names[] = {
                "attach",   "detach",        "pass",           "start",
                "stop",     "optional",      "finger",         "messages",
                "fail",     "instant",       "ignore-cancel",  "initialize",
                "finalize", "override-list", "callback-calls", "wait-grab"};
            std::fprintf(stderr, "[%lx] %s %u %u %u\n", static_cast<unsigned long>(pthread_self()),
                         names[step.op], step.a, step.b, step.c);
        }
        switch (step.op) {
            case Attach:
                if (bxsim_attach(step.text.c_str()) >= 1) {
                    std::lock_guard<std::mutex> lock(poolMutex_);
                    pool_[step.b % kPool] = step.text;
                }
                break;
            case Detach:
                if (step.a % 8 == 0) {
                    bxsim_detach_all();
                } else {
                    bxsim_detach(pooledLocked(step.b).c_str());
                }
                break;
            case Pass:
                if (!running_) {
                    pass();
                }
                break;
            case Start:
                expect("startCapture", start(id(step.a)), {0, -4, -11, -13});
                break;
            case Stop:
                expect("stopCapture", stop(id(step.a)), {0, -4, -12});
                break;
            case Optional: {
                const std::string which = id(step.a);
                const int32_t value = static_cast<int32_t>(step.word);
                int32_t result = step.b % 3 == 0 ? driver_->optionalOperation2(which.c_str())
                                 : step.b % 3 == 1
                                     ? driver_->optionalOperation7(which.c_str(), value)
                                     : driver_->optionalOperation15(which.c_str(), value, ~value);
                expect("optionalOperation", result, {-4, -6});
                break;
            }
            case Finger:
                bxsim_place_finger(pooledLocked(step.a).c_str());
                break;
            case Messages:
                bxsim_script_messages(pooledLocked(step.b).c_str(), step.messages.data(),
                                      static_cast<uint32_t>(step.messages.size()));
                break;
            case Fail:
                bxsim_fail(static_cast<bxsim_call>(step.a % BXSIM_CALL_KINDS), step.b % 4,
                           step.c % 4 == 3 ? BXSIM_FOREVER : step.c % 4, 0);
                break;
            case Instant:
                bxsim_set_instant(step.a % 2);
                break;
            case IgnoreCancel:
                bxsim_set_ignore_foreign_cancel(step.a % 2);
                break;
            case Initialize: {
                const int32_t result = driver_->initialize(&Model::plug);
                expect("initialize", result, {0, -7, -8});
                if (result == 0) {
                    running_ = true;
                }
                break;
            }
            case Finalize: {
                const int32_t result = driver_->finalize();
                expect("finalize", result, {0, -9});
                if (result == 0) {
                    Model::instance().sessionEnded();
                    running_ = false;
                }
                break;
            }
            case OverrideList:
                shim::overrideLists(step.list, 1 + step.b % 2);
                break;
            case CallbackCalls:
                setCallbackCalls(step.a, step.b);
                break;
            case WaitGrab:
                bxsim_wait_grab_waiting(pooledLocked(step.a).c_str(), 1 + step.b % 2, 10);
                break;
            case OpKinds:
                break;
        }
    }

    std::string pooledLocked(uint8_t index) {
        std::lock_guard<std::mutex> lock(poolMutex_);
        return pooled(index);
    }

    // What the driver's callbacks call back into it, and what each must answer.
    void setCallbackCalls(uint8_t what, uint8_t selector) {
        if (what % 6 == 0) {
            Model::instance().setAction(nullptr);
            return;
        }
        Model::instance().setAction([this, what, selector](Model::Kind kind,
                                                           const std::string &which, int32_t code) {
            if (kind == Model::Plug) {
                if (what % 6 == 1 && code == 21) {
                    expect("startCapture in 21", start(which), {0, -11, -13});
                } else if (what % 6 == 1) {
                    expect("stopCapture in 20", stop(which), {0, -12});
                } else if (what % 6 == 2) {
                    expect("finalize in plug", driver_->finalize(), {-9, -10});
                }
                return;
            }
            switch (what % 6) {
                case 1:
                    expect("own stopCapture", stop(which), {-10, -4});
                    break;
                case 2:
                    // -9 on a stopped driver (readers registered by the script's passes
                    // capture without a monitor), also just before running_ is set.
                    if (running_) {
                        expect("finalize in capture", driver_->finalize(), {-10});
                    } else {
                        expect("finalize in capture", driver_->finalize(), {-9, -10});
                    }
                    break;
                case 3:
                    // On a stopped driver it would start it behind the main lane's back.
                    if (running_) {
                        expect("initialize in capture", driver_->initialize(&Model::plug), {-7});
                    }
                    break;
                case 4: {
                    const std::string other = id(selector);
                    expect("startCapture in capture", start(other), {0, -4, -10, -11, -13});
                    break;
                }
                default:
                    expect("optional in capture",
                           driver_->optionalOperation1(which.c_str(), selector), {-4, -6});
                    break;
            }
        });
    }

    const bool trace_ = std::getenv("BX_FUZZ_TRACE") != nullptr;  // each step on stderr
    std::unique_ptr<bx::BxCaptureUpek> driver_;
    std::mutex poolMutex_;  // guards pool_
    std::string pool_[kPool] = {"usb:fuzz:0", "usb:fuzz:1", "usb:fuzz:2", "usb:fuzz:3"};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("BX_MODEL_ABORT", "1", 1);  // the first broken rule aborts with its stack
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bxsim_reset();
    shim::reset();
    Model::instance().reset();
    Run run;
    Script script(data, size);
    run.primeCallback();
    // The script's passes run on the stopped driver, with the library started here.
    if (ABSInitialize() != 0) {
        broken("the reader library does not start");
    }
    run.execute(script);
    run.finish();
    return 0;
}
