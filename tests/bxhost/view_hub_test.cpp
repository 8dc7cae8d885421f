// The live view's hub driven directly, as bxhost's main thread and the server's streams drive it:
// events the session lost and events a slow page could not take are counted, and every page
// they concern gets the whole state next instead of a story with holes in it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bxhost/plugin_abi.h"
#include "bxhost/view/hub.h"

namespace bxhost::view {
namespace {

Report plug(const std::string &reader, int32_t code) {
    Report event;
    event.kind = Report::Kind::Plug;
    event.reader = reader;
    event.code = code;
    return event;
}

Report status(const std::string &reader, int32_t code) {
    Report event = plug(reader, code);
    event.kind = Report::Kind::Status;
    return event;
}

Report image(const std::string &reader) {
    Report event;
    event.kind = Report::Kind::Image;
    event.reader = reader;
    event.width = 2;
    event.height = 2;
    event.horizontalDpi = event.verticalDpi = 500;
    event.pixels = std::make_shared<const std::vector<unsigned char>>(4, 0x80);
    return event;
}

Report lost(uint64_t count) {
    Report event;
    event.kind = Report::Kind::Dropped;
    event.count = count;
    return event;
}

// The messages of one poll, in order ("data: {...}\n\n" each).
std::vector<nlohmann::json> messagesOf(const std::string &text) {
    std::vector<nlohmann::json> messages;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\n\n", at);
        EXPECT_NE(end, std::string::npos) << text;
        EXPECT_EQ(text.compare(at, 6, "data: "), 0) << text;
        if (end == std::string::npos) {
            break;
        }
        messages.push_back(nlohmann::json::parse(text.substr(at + 6, end - at - 6)));
        at = end + 2;
    }
    return messages;
}

// The one message a poll gave, which must be a snapshot.
nlohmann::json snapshotFrom(Hub &hub, Hub::Subscription &page) {
    const std::optional<std::string> text = hub.poll(page);
    EXPECT_TRUE(text.has_value());
    const std::vector<nlohmann::json> messages = messagesOf(text.value_or(""));
    EXPECT_EQ(messages.size(), 1u) << text.value_or("");
    if (messages.size() != 1 || messages[0]["type"] != "snapshot") {
        ADD_FAILURE() << "not a snapshot: " << text.value_or("");
        return nlohmann::json::object();
    }
    return messages[0];
}

// A hub with reader Upek1 plugged and two pages that have taken their first snapshot.
class HubWithPages : public ::testing::Test {
  protected:
    void SetUp() override {
        hub.record(plug("Upek1", kPlugged));
        for (auto &page : pages) {
            page = hub.subscribe();
            ASSERT_NE(page, nullptr);
            snapshotFrom(hub, *page);
        }
    }
    // The change counter as a stream's resumer sees it (waitForChange returns at once here).
    uint64_t changes() {
        uint64_t seen = 0;
        hub.waitForChange(seen, std::chrono::seconds(0));
        return seen;
    }

    Hub hub;
    std::shared_ptr<Hub::Subscription> pages[2];
};

// The session lost events on their way to the hub: the hub cannot tell the pages what they were,
// so it says how many, and every page is sent the whole state at once, woken for it.
TEST_F(HubWithPages, EventsTheSessionLostAreCountedAndEveryPageGetsTheWholeStateAnew) {
    hub.record(image("Upek1"));
    for (auto &page : pages) {
        ASSERT_EQ(messagesOf(hub.poll(*page).value_or("")).size(), 1u);  // the image, as an event
    }
    const uint64_t before = changes();
    hub.record(lost(7));
    EXPECT_NE(changes(), before) << "suspended streams are not woken for the loss";
    EXPECT_EQ(nlohmann::json::parse(hub.snapshot())["lost"], 7);
    for (auto &page : pages) {
        const nlohmann::json state = snapshotFrom(hub, *page);
        EXPECT_EQ(state["lost"], 7);
        ASSERT_EQ(state["readers"].size(), 1u);
        EXPECT_EQ(state["readers"][0]["images"], 1);
        EXPECT_EQ(hub.poll(*page), "") << "one snapshot, then nothing until the next event";
    }
    // Losses add up; the snapshot after the second holds both, and the events after it.
    hub.record(lost(3));
    hub.record(status("Upek1", kFingerDown));
    for (auto &page : pages) {
        const nlohmann::json state = snapshotFrom(hub, *page);
        EXPECT_EQ(state["lost"], 10);
        EXPECT_EQ(state["readers"][0]["fingerDown"], true);
    }
    EXPECT_EQ(nlohmann::json::parse(hub.snapshot())["lost"], 10);
}

// A page that does not keep up: its queue overflows, what it held is dropped and counted, and it
// gets the whole state (as it is when it reads again) instead of the events after the hole. The
// page that keeps reading misses nothing and gets no snapshot.
TEST_F(HubWithPages, APageThatFallsBehindIsCountedAndSentTheWholeStateTheOtherMissesNothing) {
    Hub::Subscription &slow = *pages[0];
    Hub::Subscription &reading = *pages[1];
    const size_t overflow = Hub::kClientQueue + 10;
    size_t seen = 0;
    for (size_t i = 0; i < overflow; ++i) {
        hub.record(image("Upek1"));
        for (const nlohmann::json &message : messagesOf(hub.poll(reading).value_or(""))) {
            EXPECT_EQ(message["type"], "event");
            EXPECT_EQ(message["event"]["frame"], ++seen);
        }
    }
    EXPECT_EQ(seen, overflow);
    hub.record(plug("Upek1", kUnplugged));  // after the hole: the slow page must still learn it
    const nlohmann::json state = snapshotFrom(hub, slow);
    EXPECT_EQ(state["dropped"], Hub::kClientQueue);
    ASSERT_EQ(state["readers"].size(), 1u);
    EXPECT_EQ(state["readers"][0]["images"], overflow);
    EXPECT_EQ(state["readers"][0]["frame"]["number"], overflow);
    EXPECT_EQ(state["readers"][0]["attached"], false);
    EXPECT_EQ(hub.poll(slow), "");
    const std::vector<nlohmann::json> last = messagesOf(hub.poll(reading).value_or(""));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["event"]["event"], "unplugged");
}

}  // namespace
}  // namespace bxhost::view
