// The live view's state and its fan-out of events to the connected pages.
#include "bxhost/view/hub.h"

#include <algorithm>
#include <utility>

#include "bxhost/encode.h"
#include "bxhost/plugin_abi.h"

namespace bxhost::view {
namespace {

// Keeps the readers' state under one mutex and turns each session report into JSON for three
// bounded places: the reader's own events, the shared log and the queue of each stream. A stream
// that is new, has fallen behind or must see a change no event carries is flagged with resync_ and
// gets a whole snapshot instead of its queue. Writers raise changes_ and notify wake_, which ends
// waitForChange; poll then takes a stream's text. Methods ending in Locked need mutex_ held
// already, and it is not recursive.
template <typename Item>
void pushBounded(std::deque<Item> &ring, Item item, size_t limit) {
    ring.push_back(std::move(item));
    // The item goes in before the trim, so a ring with limit 8 holds nine for a moment and then
    // loses its front, the oldest.
    while (ring.size() > limit) {
        ring.pop_front();
    }
}

nlohmann::ordered_json listOf(const std::deque<nlohmann::ordered_json> &items) {
    // Starting from array() makes an empty ring come out as [] rather than null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const nlohmann::ordered_json &item : items) {
        list.push_back(item);
    }
    return list;
}

}  // namespace

Result<std::shared_ptr<const std::string>> Frame::png() const {
    std::lock_guard<std::mutex> lock(pngMutex_);
    if (!encoded_) {
        CapturedImage image;
        image.reader = reader;
        image.width = width;
        image.height = height;
        image.horizontalDpi = horizontalDpi;
        image.verticalDpi = verticalDpi;
        image.captured = captured;
        // Dereferenced without a check: record() makes a Frame only when the report has pixels.
        image.pixels = *pixels;
        const Result<std::vector<unsigned char>> bytes = encodeImage(image, ImageFormat::Png);
        if (bytes) {
            png_ = std::make_shared<const std::string>(bytes->begin(), bytes->end());
        } else {
            pngFailure_ = bytes.failure();
        }
        // Set after a failure too, so a frame that cannot be encoded is tried once and later calls
        // get the kept pngFailure_.
        encoded_ = true;
    }
    if (png_ == nullptr) {
        return pngFailure_;
    }
    return png_;
}

// Takes the hub's mutex_ through leave(), so the last reference to a subscription must not be
// dropped while that mutex is held. The hub must outlive its subscriptions.
Hub::Subscription::~Subscription() {
    hub_.leave(this);
}

void Hub::setFailure(const std::string &message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The message appears only in the snapshot, never in an event, hence the resync of every
    // stream.
    failure_ = message;
    for (Subscription *subscription : subscriptions_) {
        subscription->resync_ = true;
    }
    ++changes_;
    wake_.notify_all();
}

// Finds the reader by its plug-in id or creates it, numbered from 1, so 0 is never a reader's
// number. The reference stays valid while other readers come and go, as map nodes do not move, but
// not once this reader is forgotten.
Hub::Reader &Hub::readerLocked(const std::string &name) {
    auto found = idByName_.find(name);
    if (found != idByName_.end()) {
        return readers_.at(found->second);
    }
    Reader reader;
    reader.id = ++lastId_;
    reader.name = name;
    idByName_.emplace(name, reader.id);
    return readers_.emplace(reader.id, std::move(reader)).first->second;
}

void Hub::forgetUnpluggedLocked() {
    bool forgot = false;
    while (unplugged_.size() > kUnpluggedKept) {
        auto found = readers_.find(unplugged_.front());
        unplugged_.pop_front();
        if (found != readers_.end()) {
            // The name goes first, while the entry still holds it. A name left behind would lead
            // readerLocked to a number that readers_.at() no longer has, and it would throw.
            idByName_.erase(found->second.name);
            readers_.erase(found);
            forgot = true;
        }
    }
    if (forgot) {
        // The pages drop a tile only when a snapshot no longer has it.
        for (Subscription *subscription : subscriptions_) {
            subscription->resync_ = true;
        }
        ++changes_;
        wake_.notify_all();
    }
}

void Hub::publishLocked(Reader &reader, const nlohmann::ordered_json &json) {
    // Both rings take the event before the streams are looked at, so a snapshot made for a resync
    // already includes it.
    pushBounded(reader.events, json, kReaderEvents);
    pushBounded(log_, json, kLogEvents);
    nlohmann::ordered_json message;
    message["type"] = "event";
    message["event"] = json;
    // The blank line ends a server-sent event, which lets pollLocked join queued texts as they
    // are.
    const std::string text = "data: " + dumpJson(message) + "\n\n";
    for (Subscription *subscription : subscriptions_) {
        if (subscription->resync_) {
            continue;  // the snapshot it gets next holds this event
        }
        // With 256 messages waiting, the event that would be the 257th is not queued either:
        // dropped_ grows by 256, and the new event is left to the snapshot.
        if (subscription->queue_.size() >= kClientQueue) {
            // This page is not keeping up: drop what it has not read and send it the whole
            // state instead once it reads again, so that nothing here grows with its delay.
            dropped_ += subscription->queue_.size();
            subscription->queue_.clear();
            subscription->resync_ = true;
            continue;
        }
        subscription->queue_.push_back(text);
    }
    ++changes_;
    wake_.notify_all();
}

void Hub::record(const Report &event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.kind == Report::Kind::Dropped) {
        // The session lost events before they reached the hub: every page gets the state anew.
        lost_ += event.count;
        for (Subscription *subscription : subscriptions_) {
            subscription->resync_ = true;
        }
        ++changes_;
        wake_.notify_all();
        return;
    }
    // Any report that gets this far creates its reader when the name is new, but only a kPlugged
    // sets attached.
    Reader &reader = readerLocked(event.reader);
    nlohmann::ordered_json json;
    json["id"] = reader.id;
    switch (event.kind) {
        case Report::Kind::Plug:
            if (event.code == kPlugged) {
                reader.attached = true;
                // A reader that is back must leave this list, or later unplugs of others would
                // push it out and forget it while attached.
                std::erase(unplugged_, reader.id);
            } else if (event.code == kUnplugged) {
                reader.attached = false;
                reader.capturing = false;
                reader.fingerDown = false;
                // Removed before it is added, so a repeated unplug keeps one entry and moves it to
                // the back as the most recent.
                std::erase(unplugged_, reader.id);
                unplugged_.push_back(reader.id);
            }
            break;
        case Report::Kind::Status:
            // Other status codes leave fingerDown as it was and are still published.
            if (event.code == kFingerDown || event.code == kFingerUp) {
                reader.fingerDown = event.code == kFingerDown;
            }
            break;
        case Report::Kind::Image: {
            // Counts images without pixels too, while the kept frame stays the last one that had
            // them: after a fifth image without pixels, images is 5 and the frame's number may
            // still be 4.
            ++reader.images;
            json["frame"] = reader.images;
            if (event.pixels != nullptr) {
                auto frame = std::make_shared<Frame>();
                frame->id = reader.id;
                frame->reader = reader.name;
                frame->number = reader.images;
                frame->width = event.width;
                frame->height = event.height;
                frame->horizontalDpi = event.horizontalDpi;
                frame->verticalDpi = event.verticalDpi;
                frame->captured = event.captured;
                frame->pixels = event.pixels;
                reader.frame = std::move(frame);  // only the latest is kept
            }
            json["hasImage"] = event.pixels != nullptr;
            break;
        }
        case Report::Kind::Started:
            // kAlreadyCapturing is an error of the call, yet it tells that a capture is running,
            // which is what the flag records.
            if (event.code == kOk || event.code == kAlreadyCapturing) {
                reader.capturing = true;
            }
            break;
        case Report::Kind::Stopped:
            // All three codes mean that no capture runs now. After any other code the flag stays,
            // so capturing() still lists the reader.
            if (event.code == kOk || event.code == kNotCapturing || event.code == kSensorNotFound) {
                reader.capturing = false;
                reader.fingerDown = false;
            }
            break;
        case Report::Kind::Saved:
        case Report::Kind::Dropped:
            break;
    }
    Report shown = event;
    shown.sequence = 0;  // the view numbers images itself
    shown.pixels = nullptr;
    // update() overwrites keys that are already set, so a key of toJson's with the same name as
    // one above would win.
    json.update(toJson(shown));
    publishLocked(reader, json);
    if (event.kind == Report::Kind::Plug && event.code == kUnplugged) {
        forgetUnpluggedLocked();  // after the publish: `reader` may be among those forgotten
    }
}

// Returns a copy of the name, which stays good after the lock is gone even if the reader is
// forgotten meanwhile.
std::optional<std::string> Hub::reader(int id, bool attached) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = readers_.find(id);
    if (found == readers_.end() || (attached && !found->second.attached)) {
        return std::nullopt;
    }
    return found->second.name;
}

// The caller shares ownership, so a newer image or a forgotten reader does not take the frame away
// while it is being encoded or sent.
std::shared_ptr<const Frame> Hub::frame(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = readers_.find(id);
    return found == readers_.end() ? nullptr : found->second.frame;
}

std::vector<std::string> Hub::capturing() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto &[id, reader] : readers_) {
        if (reader.capturing) {
            names.push_back(reader.name);
        }
    }
    return names;
}

std::shared_ptr<Hub::Subscription> Hub::subscribe() {
    // Declared before the lock so that it is destroyed after it: on the refusing return mutex_ is
    // released first, and the destructor's leave() can take it without a deadlock.
    auto subscription = std::make_shared<Subscription>(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || subscriptions_.size() >= kMaxClients) {
        // Not registered: its destructor's leave() finds nothing to remove.
        return nullptr;
    }
    // A plain pointer, so that the list does not keep the stream alive; leave() removes it before
    // the object is gone.
    subscriptions_.push_back(subscription.get());
    return subscription;
}

void Hub::leave(Subscription *subscription) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(subscriptions_, subscription);
}

std::optional<std::string> Hub::poll(Subscription &subscription) {
    std::lock_guard<std::mutex> lock(mutex_);
    return pollLocked(subscription);
}

std::optional<std::string> Hub::pollLocked(Subscription &subscription) {
    // Closing comes before anything queued: messages not yet taken are not delivered.
    if (closed_) {
        return std::nullopt;
    }
    if (subscription.resync_) {
        // Cleared under the same lock that builds the snapshot, so the next event is queued behind
        // it and none falls between the two.
        subscription.resync_ = false;
        subscription.queue_.clear();
        return "data: " + snapshotLocked() + "\n\n";
    }
    std::string text;
    for (const std::string &message : subscription.queue_) {
        text += message;
    }
    subscription.queue_.clear();
    return text;
}

bool Hub::waitForChange(uint64_t &seen, std::chrono::steady_clock::duration idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Comparing counters catches changes made between two calls: with seen at 5 and changes_ at 7
    // it returns at once, and both changes count as one wake-up. A timeout returns true with seen
    // unchanged.
    wake_.wait_for(lock, idle, [&] { return closed_ || changes_ != seen; });
    seen = changes_;
    return !closed_;
}

std::string Hub::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshotLocked();
}

std::string Hub::snapshotLocked() {
    nlohmann::ordered_json json;
    json["type"] = "snapshot";
    json["time"] = jsonSeconds(secondsSinceStart());
    // No failure is sent as null, not as an empty string.
    json["error"] = failure_.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(failure_);
    json["dropped"] = dropped_;
    json["lost"] = lost_;
    json["streams"] = subscriptions_.size();
    json["readers"] = nlohmann::ordered_json::array();
    for (const auto &[id, reader] : readers_) {
        nlohmann::ordered_json tile;
        tile["id"] = reader.id;
        tile["reader"] = reader.name;
        tile["attached"] = reader.attached;
        tile["capturing"] = reader.capturing;
        tile["fingerDown"] = reader.fingerDown;
        tile["images"] = reader.images;
        tile["frame"] = nullptr;
        // Only the frame's measures go in, not its pixels; the number tells a page whether the
        // image is a new one.
        if (reader.frame != nullptr) {
            const Frame &frame = *reader.frame;
            tile["frame"] = {{"number", frame.number},
                             {"width", frame.width},
                             {"height", frame.height},
                             {"horizontalDpi", frame.horizontalDpi},
                             {"verticalDpi", frame.verticalDpi}};
        }
        tile["events"] = listOf(reader.events);
        json["readers"].push_back(std::move(tile));
    }
    json["log"] = listOf(log_);
    return dumpJson(json);
}

void Hub::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a thread that has just found the hub open in waitForChange
        // cannot miss the notification before it sleeps.
        closed_ = true;
        ++changes_;
    }
    wake_.notify_all();
}

}  // namespace bxhost::view
