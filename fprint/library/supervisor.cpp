// Runs in the host's process (libbsapi.so).
// Keeps a helper that lists the readers and one helper per open reader, and names the readers
// so that one whose helper died never passes for the reader it was.
#include "fprint/library/supervisor.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fprint/wire/status.h"
#include "fprint/wire/test_hooks.h"
#include "threads/invariant.h"

namespace bxfprint {
namespace {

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

uint32_t restartDelayMs(uint32_t restarts) {
    if (restarts == 0) {
        return 0;
    }
    const uint32_t doublings = restarts - 1 < 4 ? restarts - 1 : 4;
    const uint32_t delay = 250u << doublings;
    return delay < 4000u ? delay : 4000u;
}

Supervisor::Supervisor() : bounds_(boundsFromEnvironment()), path_(helperPath()) {}

Supervisor::~Supervisor() {
    stop();
}

void Supervisor::moveTo(State to) {
    const bool step = (to == State::kRunning && state_ == State::kDown) ||
                      (to == State::kListerDied && state_ == State::kRunning) ||
                      (to == State::kDown && state_ == State::kListerDied) ||
                      (to == State::kStopping && state_ != State::kStopping);
    if (!bx::invariant(step, "the listing helper's state moves only along its steps")) {
        return;  // release build: the step is refused, the state stays as it was
    }
    state_ = to;
    changed_.notifyAll();
}

void Supervisor::moveTo(Connection &connection, Connection::State to) {
    using S = Connection::State;
    const S from = connection.state;
    const bool step =
        (to == S::kServing && from == S::kOpening) || (to == S::kClosing && from == S::kServing) ||
        (to == S::kHelperDied && from == S::kServing) ||
        (to == S::kReaping && from == S::kHelperDied) || (to == S::kReaped && from == S::kReaping);
    if (bx::invariant(step, "a connection's state moves only along its steps")) {
        connection.state = to;
    }
}

void Supervisor::moveTo(Reader &reader, Reader::State to) {
    if (bx::invariant(to == Reader::State::kUnplugged && reader.state == Reader::State::kListed,
                      "a reader's state moves only along its steps")) {
        reader.state = to;
    }
}

std::shared_ptr<HelperLink> Supervisor::makeLister() {
    const uint32_t number = nextHelper.fetch_add(1);
    return std::make_shared<HelperLink>(number, bounds_, "the listing helper",
                                        [this, number](bool) { listerDied(number); });
}

bool Supervisor::install(std::shared_ptr<HelperLink> fresh) {
    const uint32_t number = fresh->number();
    {
        bx::MutexLock lock(mutex_);
        if (state_ == State::kStopping) {
            return false;
        }
        link_ = std::move(fresh);
        moveTo(State::kRunning);
    }
    // A death before it was installed found no listing helper of that number: told again here,
    // where no lock is held.
    std::shared_ptr<HelperLink> installed = current();
    if (installed == nullptr || installed->dead()) {
        listerDied(number);
    }
    return true;
}

int32_t Supervisor::start() {
    if (path_.empty()) {
        return kFailed;
    }
    std::shared_ptr<HelperLink> first = makeLister();
    const int32_t status = first->start(path_);
    if (status != kOk) {
        return status;
    }
    install(std::move(first));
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
        if (state_ != State::kStopping) {
            moveTo(State::kStopping);
        }
        ending = std::move(link_);
        link_.reset();
    }
    if (watcher_.joinable()) {
        watcher_.join();
    }
    if (ending != nullptr) {
        ending->end(true);
    }
    // An opening or closing connection stays: its own caller ends its helper.
    std::vector<std::shared_ptr<HelperLink>> left;
    {
        bx::MutexLock lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second.state == Connection::State::kOpening ||
                it->second.state == Connection::State::kClosing) {
                ++it;
                continue;
            }
            left.push_back(it->second.link);
            it = connections_.erase(it);
        }
        changed_.notifyAll();  // a close waiting for the watcher's reaping: it is over
    }
    // The watcher is gone: no link is being ended by it now, and each is ended here once. Their
    // connections are forgotten already, so an end here is nobody's fault.
    for (const auto &link : left) {
        link->end(!link->dead());
    }
}

void Supervisor::listerDied(uint32_t lister) {
    bx::MutexLock lock(mutex_);
    if (state_ == State::kRunning && link_ != nullptr && link_->number() == lister) {
        moveTo(State::kListerDied);
    }
}

void Supervisor::readerHelperDied(uint32_t connection, bool fault) {
    bx::MutexLock lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) {
        return;  // forgotten: the library itself ended that helper
    }
    Connection &c = it->second;
    auto reader = readers_.find(c.key);
    if (fault && reader != readers_.end() && reader->second.generation == c.generation) {
        // Listed from now on under a new string: the plug-in sees that reader go and a new one
        // come.
        reader->second.generation = nextGeneration_++;
    }
    if (c.state == Connection::State::kServing) {
        moveTo(c, Connection::State::kHelperDied);
    }
    changed_.notifyAll();
}

bool Supervisor::inUse(const std::string &key) {
    for (auto &[number, connection] : connections_) {
        const Connection::State state = connection.state;
        if (connection.key == key &&
            (state == Connection::State::kOpening || state == Connection::State::kServing ||
             state == Connection::State::kClosing)) {
            return true;
        }
    }
    return false;
}

bool Supervisor::deadReaderHelper() {
    for (auto &[number, connection] : connections_) {
        if (connection.state == Connection::State::kHelperDied) {
            return true;
        }
    }
    return false;
}

void Supervisor::reapReaderHelpers() {
    // Reaped at once, not at the host's close: no zombie waits for the host. The connection
    // stays (its calls fail, its close succeeds) until the host closes it.
    std::vector<std::shared_ptr<HelperLink>> dead;
    for (auto &[number, connection] : connections_) {
        if (connection.state == Connection::State::kHelperDied) {
            moveTo(connection, Connection::State::kReaping);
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
    {
        bx::MutexUnlock unlocked(mutex_);
        for (const auto &link : dead) {
            link->end(false);
        }
    }
    for (auto &[number, connection] : connections_) {
        if (connection.state == Connection::State::kReaping) {
            moveTo(connection, Connection::State::kReaped);
        }
    }
    changed_.notifyAll();
}

void Supervisor::watch() {
    bx::MutexLock lock(mutex_);
    while (state_ != State::kStopping) {
        if (deadReaderHelper()) {
            reapReaderHelpers();
            continue;
        }
        if (state_ == State::kRunning) {
            // No bound needed: every death and stop() notify changed_, and nothing else is due.
            changed_.wait(mutex_);
            continue;
        }
        std::shared_ptr<HelperLink> dead = std::move(link_);
        link_.reset();
        if (state_ == State::kListerDied) {
            moveTo(State::kDown);
        }
        bool steady = false;
        {
            bx::MutexUnlock unlocked(mutex_);
            // Reaped here, not by whoever holds the last reference: no zombie waits for that.
            if (dead != nullptr) {
                steady = dead->lifetimeMs() >= kSteadyMs;
                dead->end(false);
            }
            dead.reset();
        }
        if (steady) {
            restarts_ = 0;
        }
        const uint32_t delay = restartDelayMs(restarts_);
        ++restarts_;
        changed_.waitFor(mutex_, delay, [this]() BX_REQUIRES(mutex_) {
            return state_ == State::kStopping || deadReaderHelper();
        });
        if (deadReaderHelper()) {
            reapReaderHelpers();
        }
        if (state_ == State::kStopping) {
            break;
        }
        bx::MutexUnlock unlocked(mutex_);
        std::shared_ptr<HelperLink> fresh;
        try {
            fresh = makeLister();
            if (fresh->start(path_) != kOk) {
                fresh = nullptr;  // tried again after the next delay
            }
        } catch (...) {
            fresh = nullptr;  // out of memory or threads: tried again after the next delay
        }
        if (fresh != nullptr && !install(fresh)) {
            fresh->end(true);
            return;
        }
    }
}

std::shared_ptr<HelperLink> Supervisor::current() {
    bx::MutexLock lock(mutex_);
    // A helper whose death is known counts as down, before the watcher has taken it away.
    if (state_ != State::kRunning) {
        return nullptr;
    }
    return link_;
}

bool Supervisor::find(uint32_t connection, std::shared_ptr<HelperLink> *link, uint32_t *handle) {
    bx::MutexLock lock(mutex_);
    auto it = connections_.find(connection);
    // Not the host's before its open returned, nor once its close began.
    if (it == connections_.end() || it->second.state == Connection::State::kOpening ||
        it->second.state == Connection::State::kClosing) {
        return false;
    }
    *link = it->second.link;
    *handle = it->second.handle;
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
            if (connection.state == Connection::State::kServing) {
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
        Reader reader{name, link->number(), 0, Reader::State::kListed};
        if (known == readers_.end()) {
            reader.generation = nextGeneration_++;
        } else {
            reader.generation = known->second.generation;
            reader.state = known->second.state;
            // The same lister with a new name for that place: it was unplugged and plugged again.
            if (known->second.lister == reader.lister && known->second.name != name) {
                reader.generation = nextGeneration_++;
            }
        }
        if (reader.state == Reader::State::kListed) {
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
           it->second.generation == *generation && it->second.state == Reader::State::kListed;
}

int32_t Supervisor::openIn(HelperLink &link, const std::string &key, uint32_t *handle) {
    // The helper made its own device objects: the reader is the one in the same place.
    std::vector<std::string> names;
    const int32_t listed = link.enumerate(names);
    if (listed != kOk) {
        return listed;
    }
    for (const std::string &name : names) {
        if (readerKey(name) == key) {
            return link.open(name, handle);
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
    const uint32_t helper = nextHelper.fetch_add(1);
    // Numbered first: a number is never handed out twice, so an old one cannot reach this one.
    uint32_t number = 0;
    std::shared_ptr<HelperLink> link;
    {
        bx::MutexLock lock(mutex_);
        // One connection per reader, as libfprint allows in one process; two helpers would
        // fight over its USB interface.
        if (inUse(key)) {
            return kBusy;
        }
        number = nextConnection_++;
        if (number == 0) {
            number = nextConnection_++;
        }
        link = std::make_shared<HelperLink>(
            helper, bounds_, std::string("the helper of ") + device,
            [this, number](bool fault) { readerHelperDied(number, fault); });
        connections_.emplace(number,
                             Connection{link, 0, key, generation, Connection::State::kOpening});
    }
    int32_t status = kFailed;
    try {
        status = link->start(path_, kReaderHelper);
        if (status == kOk) {
            uint32_t handle = 0;
            status = openIn(*link, key, &handle);
            bx::MutexLock lock(mutex_);
            Connection &opened = connections_.at(number);
            opened.handle = handle;
            if (status == kOk && state_ != State::kStopping) {
                moveTo(opened, Connection::State::kServing);
                *connection = number;
                return kOk;
            }
            if (status == kOk) {
                status = kNotInitialized;
            }
        } else if (status != kTimedOut) {
            status = kFailed;  // start() has ended the helper
        }
    } catch (...) {
        bx::MutexLock lock(mutex_);
        connections_.erase(number);
        throw;
    }
    // Refused (busy, gone) or too late: ended, and then forgotten.
    link->end(!link->dead());
    bx::MutexLock lock(mutex_);
    connections_.erase(number);
    return status;
}

int32_t Supervisor::close(uint32_t connection) {
    Connection found;
    {
        bx::MutexLock lock(mutex_);
        auto it = connections_.find(connection);
        if (it == connections_.end() || it->second.state == Connection::State::kOpening ||
            it->second.state == Connection::State::kClosing) {
            return kNoSuchDevice;
        }
        if (it->second.state != Connection::State::kServing) {
            // Its helper died and the watcher ends it: the reader was closed with it. The
            // watcher kills and reaps within `alive`; past twice that the close returns anyway
            // and the watcher still reaps the child.
#if defined(BXFPRINT_TEST_HOOKS)
            ++closesWaiting_;
            changed_.notifyAll();
#endif
            changed_.waitFor(mutex_, 2 * bounds_.alive, [&]() BX_REQUIRES(mutex_) {
                auto at = connections_.find(connection);
                return at == connections_.end() || at->second.state == Connection::State::kReaped;
            });
#if defined(BXFPRINT_TEST_HOOKS)
            --closesWaiting_;
#endif
            connections_.erase(connection);
            return kOk;
        }
        // Closing until its helper is ended: the reader is not opened again meanwhile.
        moveTo(it->second, Connection::State::kClosing);
        found = it->second;
    }
    const int32_t status = found.link->close(found.handle);
    found.link->end(!found.link->dead());
    bx::MutexLock lock(mutex_);
    connections_.erase(connection);
    return status;
}

int32_t Supervisor::grab(uint32_t connection, AbsOperation *operation, AbsImage **image) {
    std::shared_ptr<HelperLink> link;
    uint32_t handle = 0;
    if (!find(connection, &link, &handle)) {
        return kNoSuchDevice;
    }
    return link->grab(handle, operation, image);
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
    if (it != readers_.end() && it->second.state == Reader::State::kListed) {
        moveTo(it->second, Reader::State::kUnplugged);
    }
}

int32_t Supervisor::cancel(uint32_t connection, uint32_t operationNumber) {
    std::shared_ptr<HelperLink> link;
    uint32_t handle = 0;
    if (!find(connection, &link, &handle)) {
        return kNoSuchDevice;
    }
    return link->cancel(handle, operationNumber);
}

}  // namespace bxfprint
