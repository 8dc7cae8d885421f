// The view's command lanes: a worker per reader with commands, started when they come and ended
// when they are done.
#include "bxhost/view/control.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "bxhost/plugin_abi.h"

namespace bxhost::view {

Control::~Control() {
    bx::MutexLock lock(mutex_);
    closed_ = true;
    for (auto &[reader, lane] : lanes_) {
        lane.waiting.clear();
    }
    ended_.wait(mutex_, [this]() BX_REQUIRES(mutex_) {
        for (const auto &[reader, lane] : lanes_) {
            if (lane.running) {
                return false;
            }
        }
        return true;
    });
    forgetIdleLocked();
}

Control::Refusal Control::submit(const std::string &reader, Command command) {
    bx::MutexLock lock(mutex_);
    if (closed_) {
        return Refusal::Closed;
    }
    forgetIdleLocked();
    const std::string key = reader;  // each reader its own lane
    auto found = lanes_.find(key);
    if (found == lanes_.end()) {
        if (lanes_.size() >= kLanes) {
            return Refusal::TooManyReaders;
        }
        found = lanes_.try_emplace(key).first;
    }
    Lane &lane = found->second;
    if (lane.waiting.size() >= kWaiting) {
        return Refusal::ReaderBusy;
    }
    lane.waiting.push_back({command, reader});
    if (!lane.running) {
        if (lane.worker.joinable()) {
            lane.worker.join();  // it has ended: it let go of the lock for the last time
        }
        try {
            lane.worker = std::thread([this, key] { work(key); });
        } catch (const std::system_error &) {
            lane.waiting.pop_back();
            return Refusal::NoWorker;
        }
        lane.running = true;
    }
    return Refusal::None;
}

void Control::forgetIdleLocked() {
    for (auto it = lanes_.begin(); it != lanes_.end();) {
        Lane &lane = it->second;
        if (lane.running || !lane.waiting.empty()) {
            ++it;
            continue;
        }
        if (lane.worker.joinable()) {
            lane.worker.join();
        }
        it = lanes_.erase(it);
    }
}

void Control::work(const std::string &key) {
    bx::MutexLock lock(mutex_);
    // The lane stays in the map while it runs: only lanes whose worker ended are forgotten.
    Lane &lane = lanes_.at(key);
    while (!lane.waiting.empty()) {
        const Order order = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        lane.call = order.command == Command::Start ? "startCapture" : "stopCapture";
        {
            bx::MutexUnlock unlock(mutex_);
            run(order.reader, order.command);
        }
        lane.call = nullptr;
    }
    lane.running = false;
    ended_.notifyAll();
}

void Control::run(const std::string &reader, Command command) {
    Report done;
    done.thread = gettid();
    done.reader = reader;
    if (command == Command::Start) {
        done.kind = Report::Kind::Started;
        done.code =
            driver_.startCapture(reader.c_str(), &Session::onStatus, &Session::onImage, nullptr);
    } else {
        done.kind = Report::Kind::Stopped;
        done.code = driver_.stopCapture(reader.c_str());
    }
    done.time = secondsSinceStart();  // when the call returned, as watch reports it
    session_.report(std::move(done));
}

std::string Control::close(std::chrono::milliseconds bound) {
    bx::MutexLock lock(mutex_);
    closed_ = true;
    for (auto &[reader, lane] : lanes_) {
        lane.waiting.clear();
    }
    const auto running = [this]() BX_REQUIRES(mutex_) {
        for (const auto &[reader, lane] : lanes_) {
            if (lane.running) {
                return true;
            }
        }
        return false;
    };
    ended_.waitFor(mutex_, static_cast<uint32_t>(bound.count()),
                   [&]() BX_REQUIRES(mutex_) { return !running(); });
    std::string stuck;
    for (auto &[key, lane] : lanes_) {
        if (lane.running) {
            stuck += (stuck.empty() ? "" : ", ") +
                     std::string(lane.call != nullptr ? lane.call : "a call") + "(" + key + ")";
            // Nothing may wait for it any more; its lane stays, running, for it to finish in.
            lane.worker.detach();
        }
    }
    forgetIdleLocked();
    return stuck;
}

}  // namespace bxhost::view
