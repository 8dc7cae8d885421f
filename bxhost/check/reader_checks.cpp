// The contract on one reader, a verdict per step: the codes of start and stop in each state,
// the images and their order, one capture thread, no callback after a stop, the stop refused
// on the reader's own thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "bxhost/check/checker.h"
#include "bxhost/events.h"
#include "bxhost/plugin_abi.h"

namespace bxhost {
namespace {

// How long after a stop (or finalize) returned a late callback is watched for.
constexpr double kLateWindow = 1.0;

// The number in brackets appears when `count` exceeds the items given: 3 texts with a count of 7
// end in "(7 in all)". A caller with nothing to add passes 0 or the size of the list.
std::string listed(const std::vector<std::string> &items, int count) {
    std::string text;
    for (const std::string &item : items) {
        text += (text.empty() ? "" : "; ") + item;
    }
    if (count > static_cast<int>(items.size())) {
        text += " (" + std::to_string(count) + " in all)";
    }
    return text;
}

// Calls optional operation `slot` (1 to 16) with made-up values, which a driver that does not
// support it must still accept.
int32_t optional(Driver driver, int slot, const std::string &id) {
    return driver.optionalOperation(slot, id.c_str(), 7, 9);
}

// The further value a host passes to startCapture; the plug-in must only keep it.
int extra = 0;

}  // namespace

// Takes one reader from idle through two captures and back to idle. A step that makes the next
// ones pointless answers false or nothing and has already reported why, so there is no verdict to
// add here. Whether images came is carried along, because the later steps wait for images only if
// the first capture had some.
void Checker::checkReader(const std::string &reader) {
    if (!checkIdleStop(reader)) {
        return;
    }
    const std::optional<double> startedAt = checkStart(reader);
    if (!startedAt) {
        return;
    }
    const bool imagesCome = checkWhileCapturing(reader, *startedAt);
    if (!checkStop(reader)) {
        return;
    }
    checkStartAgain(reader, imagesCome);
}

// False means that the reader cannot be checked further. A wrong code other than -4 is a failure
// too, but the id may still work, so the checks go on.
bool Checker::checkIdleStop(const std::string &reader) {
    Driver driver = driver_;
    const std::string id = reader;
    const char *steps =
        "start, images, second start, optional operations, stop, finger events, capture thread, "
        "image format, no callback after stop, start again, stop from own callback";

    // Idle: stop answers -12. A reader the plug-in announced but does not know answers -4.
    const int32_t idle = call("stop when idle", reader, "stopCapture(" + id + ")",
                              [driver, id]() mutable { return driver.stopCapture(id.c_str()); });
    // Asked before the failure below: -4 is the right answer once the reader's event 20 has come,
    // and wrong while it counts as attached.
    if (idle == kSensorNotFound && gone(reader)) {
        skip("the rest", reader, "unplugged before its checks");
        checked_.erase(reader);
        return false;
    }
    if (idle == kSensorNotFound) {
        failure("stop when idle", reader,
                "-4 (CAP_ERROR_SENSOR_NOT_FOUND): the plug-in announced " + reader +
                    " with 21 but does not know it");
        skip("the rest", reader, std::string("not checked on an unknown reader: ") + steps);
        checked_.erase(reader);
        return false;
    }
    if (idle == kNotCapturing) {
        pass("stop when idle", reader, "-12 (CAP_ERROR_NOT_CAPTURING)");
    } else {
        failure("stop when idle", reader, "answered " + codeText(idle) + ", not -12");
    }
    return true;
}

// Gives the time just before startCapture, or nothing if the capture did not start. The recorder
// is made ready before the call, because callbacks may come before startCapture has returned.
std::optional<double> Checker::checkStart(const std::string &reader) {
    Driver driver = driver_;
    const std::string id = reader;
    recorder_.beginCapture(reader);
    // A callback with a null id cannot be booked to a reader, so the totals at this point are
    // kept. checkImages and judgeCapture compare with them to find those that came during this
    // capture.
    nullsAtStart_ = recorder_.nullIds();
    double took = 0;
    // Taken before the call, so the time to the first image includes what startCapture itself
    // needs.
    const double startedAt = secondsSinceStart();
    const int32_t started = call(
        "start", reader, "startCapture(" + id + ")",
        [driver, id]() mutable {
            return driver.startCapture(id.c_str(), &Recorder::onStatus, &Recorder::onImage, &extra);
        },
        &took);
    if (started != kOk) {
        failure("start", reader, "answered " + codeText(started) + ", not 0");
        skip("the rest", reader, "not checked without a capture");
        checked_.erase(reader);  // its failure is told: not again by the later starts
        return std::nullopt;
    }
    pass("start", reader, "0 (CAP_OK) in " + secondsText(took));
    return startedAt;
}

// Makes its calls while the capture runs, which is why checkStop comes after it. Answers whether
// images come, as checkImages found it; wrong codes from the second start or the optional
// operations are reported but do not change that.
bool Checker::checkWhileCapturing(const std::string &reader, double startedAt) {
    Driver driver = driver_;
    const std::string id = reader;
    const bool imagesCome = checkImages(reader);
    const CaptureRecord firstImages = recorder_.capture(reader);
    if (firstImages.images > 0) {
        figures_.push_back({"time to first image", reader,
                            std::max(0.0, firstImages.firstImageAt - startedAt), "s"});
        // Images are counted by the gaps between them: 5 images with 2 s from first to last are 4
        // gaps, so 2 per second. One image has no gap, and equal times would mean a division by
        // zero.
        if (firstImages.images > 1 && firstImages.lastImageAt > firstImages.firstImageAt) {
            figures_.push_back(
                {"images per second", reader,
                 (firstImages.images - 1) / (firstImages.lastImageAt - firstImages.firstImageAt),
                 "1/s"});
        }
    }

    const int32_t second =
        call("second start", reader, "startCapture(" + id + ")", [driver, id]() mutable {
            return driver.startCapture(id.c_str(), &Recorder::onStatus, &Recorder::onImage, &extra);
        });
    if (second == kAlreadyCapturing) {
        pass("second start", reader, "-11 (CAP_ERROR_ALREADY_CAPTURING)");
    } else {
        failure("second start", reader, "answered " + codeText(second) + ", not -11");
    }

    // Collects the operations whose answer was not -6, so that the 16 calls end in a single
    // verdict.
    std::vector<std::string> unsupported;
    for (int slot = 1; slot <= 16; ++slot) {
        const std::string what = "optionalOperation" + std::to_string(slot) + "(" + id + ")";
        const int32_t result = call("optional operations", reader, what,
                                    [driver, slot, id] { return optional(driver, slot, id); });
        if (result != kNotSupported) {
            unsupported.push_back(what + " answered " + codeText(result));
        }
    }
    if (unsupported.empty()) {
        pass("optional operations", reader, "all 16 answer -6 (CAP_ERROR_NOT_SUPPORTED)");
    } else {
        failure("optional operations", reader,
                listed(unsupported, int(unsupported.size())) + ", not -6");
    }
    return imagesCome;
}

// False only when the reader was unplugged. A wrong answer from stopCapture is reported and the
// start again is still tried. The time is kept for the stop latencies whatever the answer was.
bool Checker::checkStop(const std::string &reader) {
    Driver driver = driver_;
    const std::string id = reader;
    double took = 0;
    const int32_t stopped = call(
        "stop", reader, "stopCapture(" + id + ")",
        [driver, id]() mutable { return driver.stopCapture(id.c_str()); }, &took);
    recorder_.stopReturned(reader);
    stopLatencies_.push_back(took);
    if (stopped == kOk) {
        pass("stop", reader, "0 (CAP_OK) in " + secondsText(took));
    } else {
        failure("stop", reader, "answered " + codeText(stopped) + ", not 0");
    }
    // Judged once the window for late callbacks is over, so that the capture is whole.
    checkNoLateCallback("no callback after stop", reader, "stopCapture");
    judgeCapture(reader, recorder_.capture(reader));
    if (gone(reader)) {
        skip("the rest", reader, "unplugged during the check");
        return false;
    }
    return true;
}

// Starts the second capture, which checkStopFromCallback then uses and ends. If the start fails
// there is nothing to stop, so the reader also leaves checked_ and is not used in the common
// capture.
void Checker::checkStartAgain(const std::string &reader, bool imagesCome) {
    Driver driver = driver_;
    const std::string id = reader;
    // A reader may be started again any number of times.
    recorder_.beginCapture(reader);
    const int32_t again =
        call("start again", reader, "startCapture(" + id + ")", [driver, id]() mutable {
            return driver.startCapture(id.c_str(), &Recorder::onStatus, &Recorder::onImage, &extra);
        });
    if (again != kOk) {
        failure("start again", reader,
                "startCapture after stopCapture answered " + codeText(again) + ", not 0");
        skip("stop from own callback", reader, "no capture to stop");
        checked_.erase(reader);
        return;
    }
    // When the first capture gave no image, waiting here would most likely use up the whole
    // timeout for nothing, so the code alone is judged.
    if (imagesCome) {
        waitFor([&] { return recorder_.capture(reader).images > 0 || gone(reader); },
                options_.timeout);
        const int images = recorder_.capture(reader).images;
        const std::string none =
            "0 (CAP_OK), but no image came within " + secondsText(options_.timeout);
        if (images > 0) {
            pass("start again", reader, "0 (CAP_OK), and images come again");
        } else if (options_.interactive) {
            failure("start again", reader, none + " with a finger on the reader");
        } else {
            warn("start again", reader, none + ": a real reader needs a finger (--interactive)");
        }
    } else {
        pass("start again", reader, "0 (CAP_OK)");
    }
    // The call from inside a callback needs an image to come: not when none came again.
    checkStopFromCallback(reader, recorder_.capture(reader).images > 0);
}

// Answers whether at least one image was recorded for this reader, which is not the same as
// passing. With 3 wanted and 1 arrived there is a warning or a failure and still true, as one
// image shows that later steps can wait for more.
bool Checker::checkImages(const std::string &reader) {
    const int wanted = options_.checkImages;
    // An image with a null id belongs to no reader: no count of this one's will grow.
    auto unnamed = [&] { return recorder_.nullIds().images - nullsAtStart_.images; };
    // Ends the wait on success and also where more waiting cannot help: after an image with a null
    // id, or when the reader is gone.
    auto enough = [&] {
        return recorder_.capture(reader).images >= wanted || unnamed() > 0 || gone(reader);
    };
    if (options_.interactive) {
        promptUntil("put a finger on reader " + reader + ", lift it, and again, until " +
                        counted(wanted, "image") + (wanted == 1 ? " is" : " are") + " taken",
                    std::max(30.0, options_.timeout), enough);
    } else {
        waitFor(enough, options_.timeout);
    }
    // Taken before the prompt to lift the finger, so images that come during those 3 s do not
    // change this verdict. The prompt gives the finger-up time to arrive before the capture is
    // stopped; judgeCapture fails a capture that ends with the finger down.
    const CaptureRecord record = recorder_.capture(reader);
    if (options_.interactive) {
        prompt("lift the finger from reader " + reader, 3);
    }
    if (unnamed() > 0) {
        failure("images", reader,
                counted(unnamed(), "image callback") + " during its capture gave a null reader id");
        return record.images > 0;
    }
    if (record.images >= wanted) {
        pass("images", reader, counted(record.images, "image") + " arrived");
        return true;
    }
    const std::string got = std::to_string(record.images) + " of " + std::to_string(wanted) +
                            " images arrived within " + secondsText(options_.timeout);
    if (options_.interactive) {
        failure("images", reader, got + " with a finger on the reader");
    } else {
        warn("images", reader,
             got +
                 ": a real reader gives images only with a finger on it (--interactive asks "
                 "for one)");
    }
    return record.images > 0;
}

// Gives three separate verdicts on the finished capture: the order of events, the thread and the
// image format. A failure in one does not keep the others from being judged.
void Checker::judgeCapture(const std::string &reader, const CaptureRecord &record) {
    if (record.fingerDowns + record.fingerUps + record.images == 0) {
        skip("finger events", reader, "no event came to judge");
        skip("capture thread", reader, "no event came to judge");
        skip("image format", reader, "no image came to judge");
        return;
    }
    const int unnamed = recorder_.nullIds().statuses - nullsAtStart_.statuses;
    // Asked before the order of events, because a finger event with a null id is missing from this
    // reader's record and could make the rest look out of order.
    if (unnamed > 0) {
        failure("finger events", reader,
                counted(unnamed, "status callback") + " during its capture gave a null reader id");
    } else if (record.faultCount > 0) {
        failure("finger events", reader, listed(record.faults, record.faultCount));
    } else if (record.finger != CaptureRecord::Finger::Up) {
        failure("finger events", reader,
                "the capture stopped between a finger-down (11) and its finger-up (10)");
    } else {
        pass("finger events", reader,
             counted(record.images, "image") + ", each between 11 and 10 (" +
                 counted(record.fingerDowns, "finger-down") + ", " +
                 counted(record.fingerUps, "finger-up") + ")");
    }
    const pid_t worker = caller_->workerThread();
    // The record holds the different threads its callbacks came on, and there must be exactly one.
    // That one must be neither the worker that makes the calls nor the main thread, whose thread
    // id on Linux equals getpid().
    if (record.threads.size() != 1) {
        failure("capture thread", reader,
                "its callbacks came on " + std::to_string(record.threads.size()) +
                    " threads, not on one capture thread");
    } else if (*record.threads.begin() == worker || *record.threads.begin() == getpid()) {
        failure("capture thread", reader,
                "its callbacks came on the host's own calling thread, not a capture thread");
    } else {
        pass("capture thread", reader,
             "every callback came on one thread (tid " + std::to_string(*record.threads.begin()) +
                 ")");
    }
    // Possible although something came: finger events alone get this far.
    if (record.images == 0) {
        skip("image format", reader, "no image came to judge");
    } else if (record.formatFaultCount > 0) {
        failure("image format", reader, listed(record.formatFaults, record.formatFaultCount));
    } else {
        pass("image format", reader,
             std::to_string(record.width) + "x" + std::to_string(record.height) + " at " +
                 std::to_string(record.horizontalDpi) + "x" + std::to_string(record.verticalDpi) +
                 " dpi, pixels not all one value");
    }
}

// Serves both stopCapture and finalize, whose name goes into the message as `after`. It has to be
// called after the recorder was told of the return, and it takes at least the full window unless a
// signal comes.
void Checker::checkNoLateCallback(const std::string &check, const std::string &reader,
                                  const char *after) {
    // Watching for what must not come: a window, then the count. A stand-in plug-in under test
    // may hold the window open (see BXHOST_CHECK_WATCH_DIR in the README) until it has called
    // back late, so that its late callback is counted however slow the machine.
    const char *folder = std::getenv("BXHOST_CHECK_WATCH_DIR");
    const std::string watching = folder != nullptr ? std::string(folder) + "/watching" : "";
    const std::string pending = folder != nullptr ? std::string(folder) + "/pending" : "";
    if (!watching.empty()) {
        // Created before the window begins, so that whoever looks for the file finds it during the
        // whole watch. If open fails, close gets -1 and merely returns an error.
        close(open(watching.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    // The condition is never met, so the full second passes; a signal is the one thing that
    // shortens it.
    waitFor([] { return false; }, kLateWindow);
    if (!pending.empty()) {
        // Goes on at once when there is no such file, and otherwise waits for it to disappear, at
        // most for the timeout. The marker is then removed, also after a signal, since the test
        // for one comes later.
        waitFor([&] { return access(pending.c_str(), F_OK) != 0; }, options_.timeout);
        unlink(watching.c_str());
    }
    if (interrupted()) {
        skip(check, reader, "interrupted before the watch was over");
        return;
    }
    const CaptureRecord record = recorder_.capture(reader);
    if (record.lateCallbacks > 0) {
        failure(check, reader,
                std::to_string(record.lateCallbacks) + " callbacks, the first " + record.firstLate);
    } else {
        pass(check, reader,
             std::string("none in the ") + secondsText(kLateWindow) + " after " + after +
                 " returned");
    }
}

// Needs the capture from checkStartAgain still running. The recorder makes the inner stopCapture
// from the plug-in's own thread, where it must be refused with -10; then the host stops the
// capture itself. That second stop is made in every case that gets there, image or not, so the
// reader is idle afterwards if it succeeds.
void Checker::checkStopFromCallback(const std::string &reader, bool imagesCome) {
    Driver driver = driver_;
    const std::string id = reader;
    if (imagesCome) {
        // Made by the plug-in's thread, inside the next image callback.
        report_.callBegins("stop from own callback", reader,
                           "stopCapture(" + id + ") from inside its image callback");
        recorder_.armStopFromCallback(reader);
        // First the image to call it from, then, with a bound of its own, the call's answer.
        waitFor([&] { return recorder_.stopFromCallbackMade() || gone(reader); }, options_.timeout);
        // Three things together mean a hang: the inner call was made, it gave no answer within its
        // own timeout, and no signal cut the wait short. The plug-in's thread is then stuck inside
        // the callback, and since finalize would wait for it, the process gives up.
        if (recorder_.stopFromCallbackMade() &&
            !waitFor([&] { return recorder_.stopFromCallback().has_value(); }, options_.timeout) &&
            !interrupted()) {
            failure("stop from own callback", reader,
                    "stopCapture(" + id +
                        ") from inside its image callback did not return within " +
                        secondsText(options_.timeout) + " (--timeout)");
            giveUp("stopCapture(" + id + ") from inside its image callback");
        }
        report_.callReturned();
    }
    // Empty when no image came to make the call from, or when a signal ended the wait before there
    // was an answer.
    const std::optional<int32_t> inside = recorder_.stopFromCallback();
    double took = 0;
    const int32_t outside = call(
        "stop from own callback", reader, "stopCapture(" + id + ")",
        [driver, id]() mutable { return driver.stopCapture(id.c_str()); }, &took);
    recorder_.stopReturned(reader);
    stopLatencies_.push_back(took);
    // Either code is right for a reader that has been unplugged, so neither is held against the
    // plug-in.
    if (gone(reader) && (outside == kSensorNotFound || outside == kNotCapturing)) {
        // Its capture ended with the unplug, and the id with it.
        skip("stop from own callback", reader, "unplugged during the check");
        return;
    }
    if (!imagesCome || !inside) {
        skip("stop from own callback", reader,
             interrupted() ? "interrupted" : "no image came to call it from");
        // Without an inner answer its check is skipped, but the host's own stop was made all the
        // same, and a wrong code from it is reported as a failure of "stop".
        if (outside != kOk) {
            failure("stop", reader, "after start again answered " + codeText(outside) + ", not 0");
        }
        return;
    }
    // Both answers are needed for a pass. An inner stop that said -10 but ended the capture anyway
    // would show in the host's stop, for instance as -12 instead of 0.
    if (*inside != kOwnThread) {
        failure(
            "stop from own callback", reader,
            "stopCapture inside its image callback answered " + codeText(*inside) + ", not -10");
    } else if (outside != kOk) {
        failure("stop from own callback", reader,
                "-10 inside the callback, but the capture did not go on: stopCapture from the "
                "host then answered " +
                    codeText(outside));
    } else {
        pass("stop from own callback", reader,
             "-10 (CAP_ERROR_OWN_THREAD) inside its image callback; the capture went on "
             "until the host's stopCapture (0)");
    }
}

// Starts the readers that passed their checks and leaves them capturing: capturing_ tells
// finalizeWhileCapturing what it interrupts. A single reader is started too, for that purpose,
// although there is nothing to compare it with.
void Checker::checkThreadPerReader() {
    std::vector<std::string> readers;
    for (const std::string &reader : checked_) {
        // Leaves out readers unplugged since their checks, such as the old id from
        // checkUnplugReplug.
        if (!gone(reader)) {
            readers.push_back(reader);
        }
    }
    if (readers.empty() || interrupted()) {
        return;
    }
    Driver driver = driver_;
    for (const std::string &reader : readers) {
        recorder_.beginCapture(reader);
        const std::string id = reader;
        const int32_t result =
            call("capturing together", reader, "startCapture(" + id + ")", [driver, id]() mutable {
                return driver.startCapture(id.c_str(), &Recorder::onStatus, &Recorder::onImage,
                                           nullptr);
            });
        if (result == kOk) {
            capturing_.push_back(reader);
        } else if (readers.size() > 1) {
            failure("capturing together", reader,
                    "startCapture answered " + codeText(result) + " with the others capturing");
        }
    }
    // Two captures are the least that can share a thread. Those already started are not stopped on
    // this way out.
    if (capturing_.size() < 2) {
        if (readers.size() == 1) {
            skip("capturing together", "", "only one reader is checked");
        }
        return;
    }
    // Waits until each capturing reader has given an image. Without --interactive nobody was asked
    // for a finger, so half the timeout has to do: 5 s of 10.
    const bool all = waitFor(
        [&] {
            for (const std::string &reader : capturing_) {
                if (recorder_.capture(reader).images == 0) {
                    return false;
                }
            }
            return true;
        },
        options_.interactive ? options_.timeout : options_.timeout / 2);
    std::map<pid_t, std::string> owners;
    std::vector<std::string> shared;
    for (const std::string &reader : capturing_) {
        for (pid_t thread : recorder_.capture(reader).threads) {
            // emplace keeps the first reader entered for a thread. If A and then B called back on
            // tid 100, the second emplace changes nothing, `at` points to A, and "B and A on tid
            // 100" is noted.
            auto [at, fresh] = owners.emplace(thread, reader);
            if (!fresh && at->second != reader) {
                shared.push_back(reader + " and " + at->second + " on tid " +
                                 std::to_string(thread));
            }
        }
    }
    // Judged before the missing images: a shared thread is proven by the callbacks that did come,
    // while its absence is claimed only when every capturing reader gave an image.
    if (!shared.empty()) {
        failure("capturing together", "", "readers share a capture thread: " + listed(shared, 0));
    } else if (!all) {
        skip("capturing together", "", "not every reader gave an image while all captured");
    } else {
        pass(
            "capturing together", "",
            std::to_string(capturing_.size()) + " readers capture at once, each on its own thread");
    }
}

}  // namespace bxhost
