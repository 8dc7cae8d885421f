// Keeps one helper running behind the library's calls, and names its readers so that a new
// helper's readers never pass for the old one's.
#include "fprint/supervisor.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fprint/status.h"

namespace bxfprint {
namespace {

uint32_t boundFromEnvironment(const char *name, uint32_t fallback) {
    const char *text = std::getenv(name);
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end != nullptr && *end == '\0' && value > 0 && value < 3600000ul) {
            return static_cast<uint32_t>(value);
        }
    }
    return fallback;
}

// Every helper of this process has its own generation, part of its readers' device strings.
std::atomic<uint32_t> nextGeneration{1};

// A device string is the helper's own name for the reader, then '@' and the generation.
std::string publicName(const std::string &name, uint32_t generation) {
    return name + "@" + std::to_string(generation);
}

// The helper's name of a reader if `device` names one of generation `generation`.
bool privateName(const char *device, uint32_t generation, std::string *name) {
    const char *at = std::strrchr(device, '@');
    if (at == nullptr || at == device) {
        return false;
    }
    const std::string suffix = std::to_string(generation);
    if (std::strcmp(at + 1, suffix.c_str()) != 0) {
        return false;
    }
    name->assign(device, static_cast<size_t>(at - device));
    return true;
}

}  // namespace

LinkBounds helperBounds() {
    return LinkBounds{boundFromEnvironment("BXFPRINT_DEVICE_BOUND_MS", 15000),
                      boundFromEnvironment("BXFPRINT_HELPER_BOUND_MS", 10000)};
}

uint32_t restartDelayMs(uint32_t restarts) {
    if (restarts == 0) {
        return 0;
    }
    const uint32_t doublings = restarts - 1 < 4 ? restarts - 1 : 4;
    const uint32_t delay = 250u << doublings;
    return delay < 4000u ? delay : 4000u;
}

Supervisor::Supervisor() : bounds_(helperBounds()), path_(helperPath()) {}

Supervisor::~Supervisor() {
    stop();
}

std::shared_ptr<HelperLink> Supervisor::spawn() {
    auto link = std::make_shared<HelperLink>(nextGeneration.fetch_add(1), bounds_,
                                             [this] { helperDied(); });
    if (link->start(path_) != kOk) {
        return nullptr;
    }
    return link;
}

int32_t Supervisor::start() {
    if (path_.empty()) {
        return kFailed;
    }
    auto first = std::make_shared<HelperLink>(nextGeneration.fetch_add(1), bounds_,
                                              [this] { helperDied(); });
    const int32_t status = first->start(path_);
    if (status != kOk) {
        return status;
    }
    {
        bx::MutexLock lock(mutex_);
        link_ = first;
        state_ = State::kRunning;
    }
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (...) {
        stop();
        throw;
    }
    // A helper that died before the watcher ran is replaced by it all the same.
    return kOk;
}

void Supervisor::stop() {
    std::shared_ptr<HelperLink> ending;
    {
        bx::MutexLock lock(mutex_);
        if (state_ == State::kStopping && !watcher_.joinable() && link_ == nullptr) {
            return;
        }
        state_ = State::kStopping;
        ending = std::move(link_);
        link_.reset();
        changed_.notifyAll();
    }
    if (watcher_.joinable()) {
        watcher_.join();
    }
    if (ending != nullptr) {
        ending->end(true);
    }
    std::map<uint32_t, Connection> left;
    {
        bx::MutexLock lock(mutex_);
        left.swap(connections_);
    }
    for (auto &[number, connection] : left) {
        connection.link->end(false);
    }
}

void Supervisor::helperDied() {
    bx::MutexLock lock(mutex_);
    changed_.notifyAll();
}

void Supervisor::watch() BX_NO_THREAD_SAFETY_ANALYSIS {
    // The lock is let go around every call into a link (see mutex_).
    mutex_.lock();
    while (state_ != State::kStopping) {
        if (link_ != nullptr && !link_->dead()) {
            changed_.wait(mutex_);
            continue;
        }
        std::shared_ptr<HelperLink> dead = std::move(link_);
        link_.reset();
        state_ = State::kDown;
        if (dead != nullptr && dead->lifetimeMs() >= kSteadyMs) {
            restarts_ = 0;
        }
        const uint32_t delay = restartDelayMs(restarts_);
        ++restarts_;
        mutex_.unlock();
        // Reaped here, not by whoever holds the last reference: no zombie waits for that.
        if (dead != nullptr) {
            dead->end(false);
        }
        dead.reset();
        mutex_.lock();
        changed_.waitFor(mutex_, delay,
                         [this]() BX_REQUIRES(mutex_) { return state_ == State::kStopping; });
        if (state_ == State::kStopping) {
            break;
        }
        mutex_.unlock();
        std::shared_ptr<HelperLink> fresh;
        try {
            fresh = spawn();
        } catch (...) {
            fresh = nullptr;  // out of memory or threads: tried again after the next delay
        }
        mutex_.lock();
        if (fresh != nullptr && state_ == State::kStopping) {
            mutex_.unlock();
            fresh->end(true);
            return;
        }
        if (fresh != nullptr) {
            link_ = std::move(fresh);
            state_ = State::kRunning;
        }
    }
    mutex_.unlock();
}

std::shared_ptr<HelperLink> Supervisor::current() {
    bx::MutexLock lock(mutex_);
    // A helper already known dead counts as down, before the watcher has taken it away.
    if (state_ != State::kRunning || link_ == nullptr || link_->dead()) {
        return nullptr;
    }
    return link_;
}

bool Supervisor::find(uint32_t connection, Connection *out) {
    bx::MutexLock lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

int32_t Supervisor::enumerate(std::vector<std::string> &devices) {
    std::shared_ptr<HelperLink> link = current();
    if (link == nullptr) {
        return kOk;  // down: none of its readers is there
    }
    std::vector<std::string> names;
    const int32_t status = link->enumerate(names);
    if (status != kOk) {
        return status;
    }
    devices.reserve(names.size());
    for (const std::string &name : names) {
        devices.push_back(publicName(name, link->generation()));
    }
    return kOk;
}

int32_t Supervisor::open(const char *device, uint32_t *connection) {
    std::shared_ptr<HelperLink> link = current();
    std::string name;
    if (link == nullptr || !privateName(device, link->generation(), &name)) {
        return kNoSuchDevice;
    }
    // Numbered first: a number is never handed out twice, so an old one cannot reach this one.
    uint32_t number = 0;
    {
        bx::MutexLock lock(mutex_);
        number = nextConnection_++;
        if (number == 0) {
            number = nextConnection_++;
        }
    }
    uint32_t remote = 0;
    const int32_t status = link->open(name, &remote);
    if (status != kOk) {
        return status;
    }
    {
        bx::MutexLock lock(mutex_);
        if (state_ != State::kStopping) {
            connections_.emplace(number, Connection{link, remote});
            *connection = number;
            return kOk;
        }
    }
    link->close(remote);
    return kNotInitialized;
}

int32_t Supervisor::close(uint32_t connection) {
    Connection found;
    if (!find(connection, &found)) {
        return kNoSuchDevice;
    }
    const int32_t status = found.link->close(found.remote);
    {
        bx::MutexLock lock(mutex_);
        connections_.erase(connection);
    }
    return status;
}

int32_t Supervisor::grab(uint32_t connection, AbsOperation *operation, AbsImage **image) {
    Connection found;
    if (!find(connection, &found)) {
        return kNoSuchDevice;
    }
    return found.link->grab(found.remote, operation, image);
}

int32_t Supervisor::cancel(uint32_t connection, uint32_t operationNumber) {
    Connection found;
    if (!find(connection, &found)) {
        return kNoSuchDevice;
    }
    return found.link->cancel(found.remote, operationNumber);
}

}  // namespace bxfprint
