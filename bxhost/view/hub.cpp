// The live view's state and its fan-out of events to the connected pages.
#include "bxhost/view/hub.h"

#include <algorithm>
#include <utility>

#include "bxhost/encode.h"
#include "bxhost/plugin_abi.h"

namespace bxhost::view {
namespace {

void pushBounded(std::deque<std::string> &ring, std::string item, size_t limit) {
    ring.push_back(std::move(item));
    while (ring.size() > limit) {
        ring.pop_front();
    }
}

std::string joined(const std::deque<std::string> &items) {
    std::string out = "[";
    for (const std::string &item : items) {
        out += (out.size() > 1 ? "," : "") + item;
    }
    return out + "]";
}

const char *boolean(bool value) {
    return value ? "true" : "false";
}

}  // namespace

const std::string &Frame::png(std::string &error) const {
    std::lock_guard<std::mutex> lock(pngMutex_);
    if (!encoded_) {
        CapturedImage image;
        image.reader = reader;
        image.width = width;
        image.height = height;
        image.horizontalDpi = horizontalDpi;
        image.verticalDpi = verticalDpi;
        image.captured = captured;
        image.pixels = *pixels;
        std::vector<unsigned char> bytes;
        pngError_ = encodeImage(image, ImageFormat::Png, bytes);
        png_.assign(bytes.begin(), bytes.end());
        encoded_ = true;
    }
    error = pngError_;
    return png_;
}

Hub::Subscription::~Subscription() {
    hub_.leave(this);
}

void Hub::setFailure(const std::string &message) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = message;
    for (Subscription *subscription : subscriptions_) {
        subscription->resync_ = true;
    }
    wake_.notify_all();
}

Hub::Reader &Hub::readerLocked(const std::string &name) {
    auto found = idByName_.find(name);
    if (found != idByName_.end()) {
        return readers_[static_cast<size_t>(found->second - 1)];
    }
    Reader reader;
    reader.id = static_cast<int>(readers_.size()) + 1;
    reader.name = name;
    idByName_.emplace(name, reader.id);
    readers_.push_back(std::move(reader));
    return readers_.back();
}

void Hub::publishLocked(Reader &reader, const std::string &json) {
    pushBounded(reader.events, json, kReaderEvents);
    pushBounded(log_, json, kLogEvents);
    const std::string message = "data: {\"type\":\"event\",\"event\":" + json + "}\n\n";
    for (Subscription *subscription : subscriptions_) {
        if (subscription->resync_) {
            continue;  // the snapshot it gets next holds this event
        }
        if (subscription->queue_.size() >= kClientQueue) {
            // This page is not keeping up: drop what it has not read and send it the whole
            // state instead once it reads again, so that nothing here grows with its delay.
            dropped_ += subscription->queue_.size();
            subscription->queue_.clear();
            subscription->resync_ = true;
            continue;
        }
        subscription->queue_.push_back(message);
    }
    wake_.notify_all();
}

void Hub::record(const Report &event) {
    std::lock_guard<std::mutex> lock(mutex_);
    Reader &reader = readerLocked(event.reader);
    Report shown = event;
    shown.sequence = 0;  // the view numbers images itself
    std::string extra;
    switch (event.kind) {
        case Report::Kind::Plug:
            if (event.code == kPlugged) {
                reader.attached = true;
            } else if (event.code == kUnplugged) {
                reader.attached = false;
                reader.capturing = false;
                reader.fingerDown = false;
            }
            break;
        case Report::Kind::Status:
            if (event.code == kFingerDown || event.code == kFingerUp) {
                reader.fingerDown = event.code == kFingerDown;
            }
            break;
        case Report::Kind::Image: {
            ++reader.images;
            extra = ",\"frame\":" + std::to_string(reader.images);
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
            extra += std::string(",\"hasImage\":") + boolean(event.pixels != nullptr);
            break;
        }
        case Report::Kind::Started:
            if (event.code == kOk || event.code == kAlreadyCapturing) {
                reader.capturing = true;
            }
            break;
        case Report::Kind::Stopped:
            if (event.code == kOk || event.code == kNotCapturing || event.code == kSensorNotFound) {
                reader.capturing = false;
                reader.fingerDown = false;
            }
            break;
        case Report::Kind::Saved:
            break;
    }
    shown.pixels = nullptr;
    std::string json = formatJson(shown);
    json.insert(1, "\"id\":" + std::to_string(reader.id) + extra + ",");
    publishLocked(reader, json);
}

std::optional<std::string> Hub::reader(int id, bool attached) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id < 1 || static_cast<size_t>(id) > readers_.size()) {
        return std::nullopt;
    }
    const Reader &reader = readers_[static_cast<size_t>(id - 1)];
    if (attached && !reader.attached) {
        return std::nullopt;
    }
    return reader.name;
}

std::shared_ptr<const Frame> Hub::frame(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id < 1 || static_cast<size_t>(id) > readers_.size()) {
        return nullptr;
    }
    return readers_[static_cast<size_t>(id - 1)].frame;
}

std::vector<std::string> Hub::capturing() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const Reader &reader : readers_) {
        if (reader.capturing) {
            names.push_back(reader.name);
        }
    }
    return names;
}

std::shared_ptr<Hub::Subscription> Hub::subscribe() {
    auto subscription = std::make_shared<Subscription>(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || subscriptions_.size() >= kMaxClients) {
        // Not registered: its destructor's leave() finds nothing to remove.
        return nullptr;
    }
    subscriptions_.push_back(subscription.get());
    return subscription;
}

void Hub::leave(Subscription *subscription) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(subscriptions_, subscription);
}

std::optional<std::string> Hub::next(Subscription &subscription,
                                     std::chrono::steady_clock::duration idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, idle,
                   [&] { return closed_ || subscription.resync_ || !subscription.queue_.empty(); });
    if (closed_) {
        return std::nullopt;
    }
    if (subscription.resync_) {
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

std::string Hub::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshotLocked();
}

std::string Hub::snapshotLocked() {
    std::string json = "{\"type\":\"snapshot\",\"time\":" + std::to_string(secondsSinceStart()) +
                       ",\"error\":" + (failure_.empty() ? "null" : jsonString(failure_)) +
                       ",\"dropped\":" + std::to_string(dropped_) +
                       ",\"streams\":" + std::to_string(subscriptions_.size()) + ",\"readers\":[";
    for (const Reader &reader : readers_) {
        json += std::string(reader.id > 1 ? "," : "") + "{\"id\":" + std::to_string(reader.id) +
                ",\"reader\":" + jsonString(reader.name) +
                ",\"attached\":" + boolean(reader.attached) +
                ",\"capturing\":" + boolean(reader.capturing) +
                ",\"fingerDown\":" + boolean(reader.fingerDown) +
                ",\"images\":" + std::to_string(reader.images) + ",\"frame\":";
        if (reader.frame != nullptr) {
            const Frame &frame = *reader.frame;
            json += "{\"number\":" + std::to_string(frame.number) +
                    ",\"width\":" + std::to_string(frame.width) +
                    ",\"height\":" + std::to_string(frame.height) +
                    ",\"horizontalDpi\":" + std::to_string(frame.horizontalDpi) +
                    ",\"verticalDpi\":" + std::to_string(frame.verticalDpi) + "}";
        } else {
            json += "null";
        }
        json += ",\"events\":" + joined(reader.events) + "}";
    }
    return json + "],\"log\":" + joined(log_) + "}";
}

void Hub::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
}

}  // namespace bxhost::view
