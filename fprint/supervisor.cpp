// Keeps a helper that lists the readers and one helper per open reader, and names the readers
// so that one whose helper died never passes for the reader it was.
#include "fprint/supervisor.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fprint/status.h"
#include "fprint/test_hooks.h"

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

// Every helper of this process has a number of its own (the listing helper's tells whose names
// the readers' entries hold).
std::atomic<uint32_t> nextHelper{1};

// A device string is the listing helper's name for the reader, then '@' and its generation.
std::string publicName(const std::string &name, uint32_t generation) {
    return name + "@" + std::to_string(generation);
}

// Splits a device string into the helper's name and the generation; false if it is none.
bool splitName(const char *device, std::string *name, uint32_t *generation) {
    const char *at = std::strrchr(device, '@');
    if (at == nullptr || at == device || at[1] < '1' || at[1] > '9') {
        return false;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(at + 1, &end, 10);
    if (end == nullptr || *end != '\0' || value > UINT32_MAX) {
        return false;
    }
    name->assign(device, static_cast<size_t>(at - device));
    *generation = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

std::string readerKey(const std::string &name) {
    // "fprint:DRIVER:PLACE#SERIAL" has a place on the bus; "fprint:DRIVER#SERIAL" has none, and
    // its serial (the order of a fresh enumeration) is all that tells such readers apart.
    const size_t hash = name.rfind('#');
    const size_t driver = name.find(':');
    const size_t place = driver == std::string::npos ? driver : name.find(':', driver + 1);
    if (hash == std::string::npos || place == std::string::npos || place > hash) {
        return name;
    }
    return name.substr(0, hash);
}

LinkBounds helperBounds() {
    return LinkBounds{boundFromEnvironment("BXFPRINT_DEVICE_BOUND_MS", 15000),
                      boundFromEnvironment("BXFPRINT_HELPER_BOUND_MS", 10000),
                      boundFromEnvironment("BXFPRINT_START_BOUND_MS", 5000)};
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

std::shared_ptr<HelperLink> Supervisor::spawnLister() {
    auto link = std::make_shared<HelperLink>(nextHelper.fetch_add(1), bounds_, "the listing helper",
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
    auto first = std::make_shared<HelperLink>(nextHelper.fetch_add(1), bounds_,
                                              "the listing helper", [this] { helperDied(); });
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
        if (state_ == State::kStopping && !watcher_.joinable() && link_ == nullptr &&
            connections_.empty()) {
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
        changed_.notifyAll();  // a close waiting for the watcher's reaping: it is over
    }
    // The watcher is gone: no link is being ended by it now, and each is ended here once.
    for (auto &[number, connection] : left) {
        connection.released->store(true);
        connection.link->end(!connection.link->dead());
    }
}

void Supervisor::helperDied() {
    bx::MutexLock lock(mutex_);
    changed_.notifyAll();
}

void Supervisor::readerDied(const std::string &key, uint32_t generation) {
    bx::MutexLock lock(mutex_);
    auto it = readers_.find(key);
    if (it != readers_.end() && it->second.generation == generation) {
        // Listed from now on under a new string: the plug-in sees that reader go and a new one
        // come.
        it->second.generation = nextGeneration_++;
    }
    changed_.notifyAll();
}

bool Supervisor::inUse(const std::string &key) {
    if (opening_.count(key) != 0) {
        return true;
    }
    for (auto &[number, connection] : connections_) {
        if (connection.key == key && connection.phase == Connection::Phase::kServing &&
            !connection.link->dead()) {
            return true;
        }
    }
    return false;
}

bool Supervisor::deadReaderHelper() {
    for (auto &[number, connection] : connections_) {
        if (connection.phase == Connection::Phase::kServing && connection.link->dead()) {
            return true;
        }
    }
    return false;
}

void Supervisor::reapReaderHelpers() BX_NO_THREAD_SAFETY_ANALYSIS {
    // Reaped at once, not at the host's close: no zombie waits for the host. The connection
    // stays (its calls fail, its close succeeds) until the host closes it.
    std::vector<std::shared_ptr<HelperLink>> dead;
    for (auto &[number, connection] : connections_) {
        if (connection.phase == Connection::Phase::kServing && connection.link->dead()) {
            connection.phase = Connection::Phase::kReaping;
            dead.push_back(connection.link);
        }
    }
#if defined(BXFPRINT_TEST_HOOKS)
    if (!dead.empty() && testhooks::claim("reaping")) {
        // Held for a test until a close waits for this reaping (at most `alive`): the order in
        // which a close that did not wait would return with the dead helper not yet reaped.
        changed_.waitFor(mutex_, bounds_.alive, [this]() BX_REQUIRES(mutex_) {
            return closesWaiting_ > 0 || state_ == State::kStopping;
        });
    }
#endif
    mutex_.unlock();
    for (const auto &link : dead) {
        link->end(false);
    }
    mutex_.lock();
    for (auto &[number, connection] : connections_) {
        for (const auto &link : dead) {
            if (connection.link == link) {
                connection.phase = Connection::Phase::kReaped;
            }
        }
    }
    dead.clear();
    changed_.notifyAll();
}

void Supervisor::watch() BX_NO_THREAD_SAFETY_ANALYSIS {
    // The lock is let go around every call into a link (see mutex_).
    mutex_.lock();
    while (state_ != State::kStopping) {
        if (deadReaderHelper()) {
            reapReaderHelpers();
            continue;
        }
        if (link_ != nullptr && !link_->dead()) {
            // No bound needed: every death and stop() notify changed_, and nothing else is due.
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
        changed_.waitFor(mutex_, delay, [this]() BX_REQUIRES(mutex_) {
            return state_ == State::kStopping || deadReaderHelper();
        });
        if (deadReaderHelper()) {
            reapReaderHelpers();
        }
        if (state_ == State::kStopping) {
            break;
        }
        mutex_.unlock();
        std::shared_ptr<HelperLink> fresh;
        try {
            fresh = spawnLister();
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

bool Supervisor::find(uint32_t connection, std::shared_ptr<HelperLink> *link, uint32_t *remote) {
    bx::MutexLock lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) {
        return false;
    }
    *link = it->second.link;
    *remote = it->second.remote;
    return true;
}

int32_t Supervisor::enumerate(std::vector<std::string> &devices) {
    std::shared_ptr<HelperLink> link = current();
    if (link == nullptr) {
        return kRemoved;  // down: the plug-in keeps its readers and asks again later
    }
    std::vector<std::string> names;
    const int32_t status = link->enumerate(names);
    if (status != kOk) {
        return status;
    }
    // An open reader's own helper is the one that sees it unplugged first (for the virtual
    // reader, the only one): each is asked.
    std::vector<Connection> open;
    {
        bx::MutexLock lock(mutex_);
        for (auto &[number, connection] : connections_) {
            if (connection.phase == Connection::Phase::kServing) {
                open.push_back(connection);
            }
        }
    }
    for (const Connection &connection : open) {
        checkUnplugged(connection);
    }
    devices.reserve(names.size());
    std::map<std::string, Reader> listed;
    bx::MutexLock lock(mutex_);
    for (const std::string &name : names) {
        const std::string key = readerKey(name);
        if (listed.count(key) != 0) {
            continue;  // two readers in one place: the first one is served
        }
        auto known = readers_.find(key);
        Reader reader{name, link->generation(), 0, false};
        if (known == readers_.end()) {
            reader.generation = nextGeneration_++;
        } else {
            reader.generation = known->second.generation;
            reader.unplugged = known->second.unplugged;
            // The same lister with a new name for that place: it was unplugged and plugged again.
            if (known->second.lister == reader.lister && known->second.name != name) {
                reader.generation = nextGeneration_++;
            }
        }
        if (!reader.unplugged) {
            devices.push_back(publicName(name, reader.generation));
        }
        listed.emplace(key, std::move(reader));
    }
    // A reader gone from the list is forgotten: if it comes back it is a new one.
    readers_.swap(listed);
    return kOk;
}

bool Supervisor::lookup(const char *device, std::string *key, uint32_t *generation) {
    std::string name;
    if (!splitName(device, &name, generation)) {
        return false;
    }
    bx::MutexLock lock(mutex_);
    *key = readerKey(name);
    auto it = readers_.find(*key);
    return state_ != State::kStopping && it != readers_.end() && it->second.name == name &&
           it->second.generation == *generation && !it->second.unplugged;
}

int32_t Supervisor::openIn(HelperLink &link, const std::string &key, uint32_t *remote) {
    // The helper made its own device objects: the reader is the one in the same place.
    std::vector<std::string> names;
    const int32_t listed = link.enumerate(names);
    if (listed != kOk) {
        return listed;
    }
    for (const std::string &name : names) {
        if (readerKey(name) == key) {
            return link.open(name, remote);
        }
    }
    return kNoSuchDevice;
}

int32_t Supervisor::open(const char *device, uint32_t *connection) {
    std::string key;
    uint32_t generation = 0;
    if (!lookup(device, &key, &generation)) {
        return kNoSuchDevice;
    }
    // Numbered first: a number is never handed out twice, so an old one cannot reach this one.
    uint32_t number = 0;
    {
        bx::MutexLock lock(mutex_);
        // One connection per reader, as libfprint allows in one process; two helpers would
        // fight over its USB interface.
        if (inUse(key)) {
            return kBusy;
        }
        opening_.insert(key);
        number = nextConnection_++;
        if (number == 0) {
            number = nextConnection_++;
        }
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto link = std::make_shared<HelperLink>(nextHelper.fetch_add(1), bounds_,
                                             std::string("the helper of ") + device,
                                             [this, key, generation, released] {
                                                 if (!released->load()) {
                                                     readerDied(key, generation);
                                                 }
                                             });
    int32_t status = kFailed;
    try {
        status = link->start(path_, kReaderHelper);
    } catch (...) {
        bx::MutexLock lock(mutex_);
        opening_.erase(key);
        throw;
    }
    if (status != kOk) {
        bx::MutexLock lock(mutex_);
        opening_.erase(key);
        return status == kTimedOut ? kTimedOut : kFailed;  // start() has ended the helper
    }
    uint32_t remote = 0;
    status = openIn(*link, key, &remote);
    {
        bx::MutexLock lock(mutex_);
        opening_.erase(key);
        if (status == kOk && state_ != State::kStopping) {
            connections_.emplace(
                number, Connection{link, remote, key, released, Connection::Phase::kServing});
            *connection = number;
            return kOk;
        }
        if (status == kOk) {
            status = kNotInitialized;
        }
    }
    if (!link->dead()) {
        released->store(true);  // refused (busy, gone) or too late: no fault of the reader's
    }
    link->end(!link->dead());
    return status;
}

int32_t Supervisor::close(uint32_t connection) {
    Connection found;
    {
        bx::MutexLock lock(mutex_);
        auto it = connections_.find(connection);
        if (it == connections_.end()) {
            return kNoSuchDevice;
        }
        found = it->second;
        if (found.phase != Connection::Phase::kServing) {
            // Its helper died and the watcher ends it: the reader was closed with it. The
            // watcher kills and reaps within `alive`; past twice that the close returns anyway
            // and the watcher still reaps the child.
#if defined(BXFPRINT_TEST_HOOKS)
            ++closesWaiting_;
            changed_.notifyAll();
#endif
            changed_.waitFor(mutex_, 2 * bounds_.alive, [&]() BX_REQUIRES(mutex_) {
                auto at = connections_.find(connection);
                return at == connections_.end() || at->second.phase == Connection::Phase::kReaped;
            });
#if defined(BXFPRINT_TEST_HOOKS)
            --closesWaiting_;
#endif
            connections_.erase(connection);
            return kOk;
        }
        connections_.erase(it);
    }
    const int32_t status = found.link->close(found.remote);
    if (!found.link->dead()) {
        found.released->store(true);
    }
    found.link->end(!found.link->dead());
    return status;
}

int32_t Supervisor::grab(uint32_t connection, AbsOperation *operation, AbsImage **image) {
    std::shared_ptr<HelperLink> link;
    uint32_t remote = 0;
    if (!find(connection, &link, &remote)) {
        return kNoSuchDevice;
    }
    return link->grab(remote, operation, image);
}

void Supervisor::checkUnplugged(const Connection &connection) {
    // The helper's own list leaves out a device libfprint saw go, even while it is open.
    std::vector<std::string> names;
    if (connection.link->dead() || connection.link->enumerate(names) != kOk) {
        return;
    }
    for (const std::string &name : names) {
        if (readerKey(name) == connection.key) {
            return;
        }
    }
    bx::MutexLock lock(mutex_);
    auto it = readers_.find(connection.key);
    if (it != readers_.end()) {
        it->second.unplugged = true;
    }
}

int32_t Supervisor::cancel(uint32_t connection, uint32_t operationNumber) {
    std::shared_ptr<HelperLink> link;
    uint32_t remote = 0;
    if (!find(connection, &link, &remote)) {
        return kNoSuchDevice;
    }
    return link->cancel(remote, operationNumber);
}

}  // namespace bxfprint
