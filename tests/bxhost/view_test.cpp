// `bxhost view` over HTTP: the built binary as a child process on the simulated readers, talked
// to through plain sockets: the page, the event stream, images, Start/Stop, hostile requests,
// and clients that connect and never read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bounds.h"
#include "support/child_process.h"
#include "support/grey_files.h"
#include "support/json_lines.h"
#include "support/png_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using bxtest::field;

const std::string kBxhost = BXHOST_BINARY;
const std::string kSimulator = BXHOST_TEST_SIMULATOR;
const std::string kPlugin = BXHOST_TEST_PLUGIN;
const std::string kFakePlugin = BXHOST_TEST_FAKE_PLUGIN;
const std::string kFakeReader = BXHOST_TEST_FAKE_READER;
const std::string kUnplugAfterImage = BXHOST_TEST_UNPLUG_AFTER_IMAGE;
const std::string kSlowReader = BXHOST_TEST_SLOW_READER;

// Two readers, a finger on each every 100 ms; the plug-in calls them Upek1 and Upek2.
const std::string kTwoReaders =
    "seed 3\nfinger 100ms\njitter 0\nreader usb:0001:0002:a\nreader usb:0001:0003:b\n";

// This checks only that the two files exist. The bxhost binary, the fake pair and the preloaded
// library are not looked for, so a missing one of those shows up as a failing test and not as a
// skipped one.
bool built() {
    return access(kSimulator.c_str(), F_OK) == 0 && access(kPlugin.c_str(), F_OK) == 0;
}

// Each view's token, by port, as its printed address gave it: requests carry it as the page's
// cookie does.
std::map<int, std::string> &tokens() {
    // The map is filled by View's constructor and read by cookieLine(), both on the test's own
    // thread, so it has no lock. Entries stay after their view has ended; if the kernel hands the
    // same port to a later view, that view's token overwrites the old one.
    static std::map<int, std::string> byPort;
    return byPort;
}

// "Cookie: bxview-PORT=TOKEN\r\n", or "" for a port without a known token.
std::string cookieLine(int port) {
    // A test that starts bxhost through ChildProcess directly registers no token here. Its
    // requests then go out without a cookie, and it has to put the token in the target itself.
    auto found = tokens().find(port);
    return found == tokens().end()
               ? ""
               : "Cookie: bxview-" + std::to_string(port) + "=" + found->second + "\r\n";
}

int connectTo(int port, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer has to be set before connect(), because the window offered to the server in the
    // handshake follows from it. A small one makes the server's writes to a client that does not
    // read pile up early.
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No descriptor is left open on failure: callers get -1 and nothing to close.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &text) {
    // send() may take only part of the text, so the loop goes on from the first byte not yet
    // taken. MSG_NOSIGNAL turns a write to a closed connection into an error and a false result;
    // without it SIGPIPE would end the whole test program.
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Appends what arrives on `fd` to `into`; false at its end, on error, or at the deadline.
bool receiveSome(int fd, std::string &into, Clock::time_point deadline) {
    // The cast cuts off fractions, so 0.7 ms left counts as 0 and as past the deadline. The test
    // for zero or less must come before poll(), which takes a negative timeout as "wait for ever".
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char buffer[16384];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A result of 0 is the server closing the connection and -1 an error. Both end the callers'
    // read loops, as the deadline does, so a caller that needs to know whether an answer is whole
    // must look at what has arrived.
    if (n <= 0) {
        return false;
    }
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

// Chunked transfer coding: decodes the complete chunks at the front of `raw` into `out`.
void dechunk(std::string &raw, std::string &out, bool &ended) {
    // Several chunks may have come in one read, so the loop goes on until the front of `raw` is
    // not a whole chunk. That rest stays in `raw`, and the caller appends more bytes to it before
    // calling again.
    for (;;) {
        size_t line = raw.find("\r\n");
        if (line == std::string::npos) {
            return;
        }
        // The size line is hexadecimal. For "1a" CRLF, `line` is 2 and the size 26, so the chunk
        // is whole once 2 + 2 + 26 + 2 = 32 bytes are there: size line, its CRLF, data, closing
        // CRLF.
        const size_t size = std::strtoul(raw.substr(0, line).c_str(), nullptr, 16);
        if (raw.size() < line + 2 + size + 2) {
            return;
        }
        out += raw.substr(line + 2, size);
        raw.erase(0, line + 2 + size + 2);
        // A chunk of size 0 closes the body: "0" CRLF CRLF is 5 bytes, adds nothing to `out` and
        // sets `ended`. The flag is never cleared here, so it must start out false.
        if (size == 0) {
            ended = true;
            return;
        }
    }
}

// The head keeps the CRLF of its last header line, which header() relies on to find the end of a
// value. The body is already free of the chunked coding when request() returns it.
struct Response {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;

    // Header names do not depend on case, so the name and a copy of the head are both lowered for
    // the search. Lowering keeps the length, so the position found in the copy is valid in `head`,
    // from which the value is cut with its case intact. The CRLF in front of the key keeps "Type"
    // from matching inside "Content-Type".
    std::string header(const std::string &name) const {
        std::string lowerHead, key = "\r\n" + name + ":";
        for (char c : head) {
            lowerHead += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        for (char &c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        size_t at = lowerHead.find(key);
        if (at == std::string::npos) {
            return "";
        }
        // An empty value gives an empty string: the first character that is not a blank is then
        // the CR of the line's end, and the length comes out as 0. The result is the same as for a
        // header that is absent.
        size_t from = head.find_first_not_of(' ', at + key.size());
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// One request on a fresh connection, read to its end. `headers` are whole lines without CRLF;
// a Host header is added unless one is given (`noHost` leaves it out altogether).
Response request(int port, const std::string &method, const std::string &target,
                 std::vector<std::string> headers = {}, bool noHost = false) {
    Response response;
    int fd = connectTo(port);
    if (fd < 0) {
        return response;
    }
    // Starting from `noHost` makes the code below believe that a Host header was given already, so
    // none is added and the request really goes out without one.
    bool hasHost = noHost;
    bool hasCookie = false;
    for (const std::string &header : headers) {
        hasHost = hasHost || header.rfind("Host:", 0) == 0;
        hasCookie = hasCookie || header.rfind("Cookie:", 0) == 0;
    }
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    // The known token is added unless the caller sends a Cookie header of its own or a token in
    // the target. Passing any other cookie, such as "Cookie: none=1", is therefore the way to send
    // a request without the token.
    if (!hasCookie && target.find("token=") == std::string::npos) {
        text += cookieLine(port);
    }
    if (!hasHost) {
        text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    for (const std::string &header : headers) {
        text += header + "\r\n";
    }
    // "Connection: close" makes the server end the connection after its answer. That end is what
    // stops the read loop below; with the connection kept open, each request would last until the
    // deadline.
    text += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    std::string raw;
    const auto deadline = Clock::now() + bxtest::hangBound();
    if (sendAll(fd, text)) {
        while (receiveSome(fd, raw, deadline)) {
        }
    }
    close(fd);
    size_t end = raw.find("\r\n\r\n");
    // An answer that was cut off before the blank line, or is not HTTP/1.1, leaves status 0. A
    // test comparing with a real status then fails instead of reading half a head.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
        return response;
    }
    // "HTTP/1.1 " is 9 characters long, so the number starts at index 9, and atoi stops at the
    // blank after it.
    response.status = std::atoi(raw.c_str() + 9);
    // Of the four bytes CRLF CRLF, the first two stay with the head, to end its last line, and the
    // body begins after all four.
    response.head = raw.substr(0, end + 2);
    response.body = raw.substr(end + 4);
    if (response.header("Transfer-Encoding") == "chunked") {
        std::string decoded;
        bool ended = false;
        // If the stream was cut inside a chunk, dechunk() leaves that chunk undecoded, and the
        // body holds just the whole chunks before it.
        dechunk(response.body, decoded, ended);
        response.body = decoded;
    }
    return response;
}

std::string originOf(int port) {
    return "Origin: http://127.0.0.1:" + std::to_string(port);
}

// The Origin names the same address and port as the Host that request() adds. A POST without a
// matching Origin is answered with 403, so tests that are about something else go through here.
Response post(int port, const std::string &target) {
    return request(port, "POST", target, {originOf(port)});
}

// The inner object of an event message: {"type":"event","event":{...}}.
std::string eventOf(const std::string &message) {
    // The key ends in the opening brace, so it does not match the value in "type":"event", which a
    // comma follows. In {"type":"event","event":{"id":1}} it is found at 16; the inner object
    // starts at 16 + 8 = 24, the outer brace is at 32, and the 8 characters between are {"id":1}.
    const std::string key = "\"event\":{";
    size_t at = message.find(key);
    // A snapshot or another type of message gives an empty string, which the waiting methods take
    // as "not an event".
    if (field(message, "type") != "event" || at == std::string::npos) {
        return "";
    }
    return message.substr(at + key.size() - 1, message.rfind('}') - (at + key.size() - 1));
}

// An open /events stream, read message by message.
class EventStream {
  public:
    // The constructor sends the request and reads nothing, so a failed connection or a refusal is
    // not seen until status() or next() is called. There is no "Connection: close" here, as the
    // stream is meant to stay open.
    explicit EventStream(int port) : fd_(connectTo(port)) {
        if (fd_ >= 0) {
            sendAll(fd_, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\n" + cookieLine(port) + "Accept: text/event-stream\r\n\r\n");
        }
    }
    ~EventStream() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    // The response's status, once its head has come (0 if it did not).
    int status() {
        const auto deadline = Clock::now() + bxtest::hangBound();
        // The head is read once and the result kept, so later calls return at once. Bytes that
        // came along with the head stay in `raw_` as the start of the chunked body. A connection
        // that ended or stalled before its head gives -1, one that was never made gives 0.
        while (status_ == 0 && fd_ >= 0) {
            size_t end = raw_.find("\r\n\r\n");
            if (end != std::string::npos) {
                status_ = raw_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw_.c_str() + 9) : -1;
                raw_.erase(0, end + 4);
                break;
            }
            if (!receiveSome(fd_, raw_, deadline)) {
                status_ = -1;
            }
        }
        return status_;
    }

    // The next message's data (a JSON object); nullopt when the stream ended or stalled.
    std::optional<std::string> next() {
        // A refused stream, for example one answered with 503, has no messages, so this returns
        // without waiting. It also makes sure that the head is out of `raw_` before dechunk() sees
        // it.
        if (status() != 200) {
            return std::nullopt;
        }
        // The deadline is set anew for each message. It bounds a silence, not a whole wait, so a
        // test may read a busy stream for longer than the bound.
        const auto deadline = Clock::now() + bxtest::hangBound();
        for (;;) {
            // Two layers are undone here: chunks from `raw_` are joined in `text_`, and messages
            // are cut from that at blank lines. The borders need not agree, since a chunk may hold
            // several messages or a part of one. What is left over in either buffer waits for the
            // next round.
            dechunk(raw_, text_, ended_);
            size_t end;
            while ((end = text_.find("\n\n")) != std::string::npos) {
                std::string block = text_.substr(0, end);
                text_.erase(0, end + 2);
                // A block that does not begin with "data: " (6 characters) has been taken out of
                // `text_` already and is passed over; the search goes on with the next block.
                if (block.rfind("data: ", 0) == 0) {
                    return block.substr(6);
                }
            }
            if (ended_ || !receiveSome(fd_, raw_, deadline)) {
                return std::nullopt;
            }
        }
    }

    // Reads on until `wanted(event)` holds for an event message; false if the stream ended.
    template <class Predicate>
    bool waitFor(Predicate wanted) {
        // Messages read on the way to the wanted one are gone for later calls. Waits on the same
        // stream therefore have to be written in the order in which the events come, and a
        // predicate that has to remember earlier events must do so in variables of its own.
        while (std::optional<std::string> message = next()) {
            std::string event = eventOf(*message);
            if (!event.empty() && wanted(event)) {
                return true;
            }
        }
        return false;
    }

    // Reads on until readers `ids` are all attached, by a snapshot or by their plug events.
    bool waitForAttached(const std::vector<std::string> &ids) {
        std::map<std::string, bool> attached;
        while (std::optional<std::string> message = next()) {
            // An id counts as attached once it has been seen so, and a later unplug event does not
            // take that back. Looking at both kinds of message lets a test open its stream before
            // or after the readers are found.
            for (const std::string &id : ids) {
                const std::string event = eventOf(*message);
                if (!event.empty()) {
                    attached[id] = attached[id] || isPlugged(event, id);
                    continue;
                }
                // In a snapshot the reader's object is found by its id, then the first "attached"
                // key after it is read. That key with its quotes and colon is 11 characters, so
                // the value starts at `at + 11`. The conditional keeps npos from being used as a
                // position.
                size_t at = message->find("{\"id\":" + id + ",\"reader\":");
                at = at == std::string::npos ? at : message->find("\"attached\":", at);
                attached[id] = attached[id] || (at != std::string::npos &&
                                                message->compare(at + 11, 4, "true") == 0);
            }
            bool all = true;
            for (const std::string &id : ids) {
                all = all && attached[id];
            }
            if (all) {
                return true;
            }
        }
        return false;
    }

  private:
    static bool isPlugged(const std::string &event, const std::string &id) {
        return field(event, "id") == id && field(event, "event") == "plugged";
    }

    int fd_;
    int status_ = 0;
    std::string raw_, text_;
    bool ended_ = false;
};

bool isEvent(const std::string &event, const std::string &id, const std::string &name) {
    return field(event, "id") == id && field(event, "event") == name;
}

// bxhost view on port 0, its URL read from its first line of output.
class View {
  public:
    // With `simulator` false, no library is named here and the caller's `args` must bring both.
    // Construction does not fail when bxhost prints nothing: the port stays 0, which tests check
    // before they go on.
    explicit View(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  bool simulator = true) {
        // Port 0 lets the kernel pick a free port, so tests running side by side do not get in
        // each other's way. The real port is known only from the printed address.
        std::vector<std::string> all{"view", "--listen", "127.0.0.1:0"};
        if (simulator) {
            all.insert(all.end(), {"--reader-library", kSimulator, "--plugin", kPlugin});
        }
        all.insert(all.end(), args.begin(), args.end());
        child_ = std::make_unique<bxtest::ChildProcess>(kBxhost, all, env,
                                                        bxtest::scaled(std::chrono::seconds(120)));
        std::string line;
        if (child_->nextLine(line)) {
            url_ = line;
            size_t colon = line.rfind(':');
            port_ = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
            const size_t token = line.find("?token=");
            if (token != std::string::npos) {
                tokens()[port_] = line.substr(token + 7);
            }
        }
    }

    int port() const { return port_; }
    const std::string &url() const { return url_; }
    bxtest::ChildProcess &child() { return *child_; }

    // SIGTERM, and what bxhost made of it.
    int stop() {
        // The tests expect 143 from this, which is 128 plus SIGTERM's number 15; those that send
        // SIGINT expect 130, which is 128 + 2. Any other code means that bxhost ended in some
        // other way, or not in time.
        child_->signal(SIGTERM);
        return child_->finish();
    }

  private:
    std::unique_ptr<bxtest::ChildProcess> child_;
    std::string url_;
    int port_ = 0;
};

std::map<std::string, std::string> scenario(const std::string &text) {
    return {{"BXSIM_SCENARIO_TEXT", text}};
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper while the test's body ran on.
#define SKIP_UNLESS_BUILT()                                            \
    if (!built()) {                                                    \
        GTEST_SKIP() << "the simulator and the plug-in are not built"; \
    }

TEST(BxhostView, PrintsItsUrlAndServesThePageAndItsResources) {
    SKIP_UNLESS_BUILT();
    View view({}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    ASSERT_EQ(view.url().rfind("http://127.0.0.1:" + std::to_string(view.port()) + "/?token=", 0),
              0u)
        << view.url();
    struct Case {
        const char *path, *type, *contains;
    };
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", "<script src=\"view.js\""},
        {"/view.css", "text/css; charset=utf-8", ".tile.unplugged"},
        {"/view.js", "text/javascript; charset=utf-8", "new EventSource('events')"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Response response = request(view.port(), "GET", c.path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Content-Type"), c.type);
        EXPECT_NE(response.body.find(c.contains), std::string::npos);
        EXPECT_EQ(response.header("X-Frame-Options"), "DENY");
    }
    // The page may load only what bxhost serves itself.
    EXPECT_NE(request(view.port(), "GET", "/")
                  .header("Content-Security-Policy")
                  .find("default-src 'none'; script-src 'self'"),
              std::string::npos);
    EXPECT_EQ(view.stop(), 143) << view.child().output();
    // Standard error must be empty, so a warning printed during an ordinary run fails the test
    // too.
    EXPECT_EQ(view.child().err(), "");
}

TEST(BxhostView, StreamsASnapshotThenEventsAndServesTheLatestImageAsPng) {
    SKIP_UNLESS_BUILT();
    View view({"--start"}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    // The snapshot has to be the first message on a new stream, since the page builds its state
    // from it before it applies events.
    std::optional<std::string> first = stream.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(field(*first, "type"), "snapshot");
    EXPECT_EQ(field(*first, "error"), "null");
    // Images from both readers, numbered per reader.
    std::map<std::string, int> frames;
    ASSERT_TRUE(stream.waitFor([&](const std::string &event) {
        if (field(event, "event") == "image") {
            EXPECT_EQ(field(event, "hasImage"), "true");
            // The map gives 0 for a reader not seen before, so its first image event must be frame
            // 1, the next one frame 2, and so on for each reader by itself. Storing the number
            // received, not the expected one, reports a gap once instead of at each later image.
            EXPECT_EQ(std::atoi(field(event, "frame").c_str()), frames[field(event, "id")] + 1);
            frames[field(event, "id")] = std::atoi(field(event, "frame").c_str());
        }
        return frames["1"] >= 2 && frames["2"] >= 2;
    }));
    // The predicate above creates the entries "1" and "2" itself. A size of 2 therefore says that
    // no image came under any other id.
    EXPECT_EQ(frames.size(), 2u);

    Response image = request(view.port(), "GET", "/readers/1/image.png?seq=2");
    ASSERT_EQ(image.status, 200);
    EXPECT_EQ(image.header("Content-Type"), "image/png");
    EXPECT_GE(std::atoi(image.header("X-Frame").c_str()), 2);  // the latest, never older
    // The scenario names no image size or resolution, so these are the simulator's defaults. A
    // change of those defaults has to be followed here and in the checks of the PNG below.
    EXPECT_EQ(image.header("X-Size"), "256 360");
    EXPECT_EQ(image.header("X-Resolution"), "500 500");
    // readPng() takes a path, so the body goes through a temporary file. It is removed right after
    // reading, before the checks that could end the test.
    char path[] = "/tmp/bxhost-view-test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, image.body.data(), image.body.size()),
              static_cast<ssize_t>(image.body.size()));
    close(fd);
    bxtest::Png png = bxtest::readPng(path);
    unlink(path);
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, 256u);
    EXPECT_EQ(png.height, 360u);
    EXPECT_TRUE(png.hasPhys);
    // PNG stores its resolution in pixels per metre: 500 dpi / 0.0254 m = 19685.04, rounded to
    // 19685.
    EXPECT_EQ(png.xPerMetre, 19685u);
    EXPECT_EQ(png.yPerMetre, 19685u);
    // The same facts as capture's files, with the time the image came, not the clock's zero.
    EXPECT_EQ(png.texts["Resolution"], "500x500 dpi");
    EXPECT_FALSE(png.texts["Reader"].empty());
    EXPECT_FALSE(png.texts["Creation Time"].empty());
    EXPECT_NE(png.texts["Creation Time"].rfind("1970", 0), 0u) << png.texts["Creation Time"];

    // A second page gets the same state as a snapshot, with the readers' recent events.
    Response state = request(view.port(), "GET", "/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Content-Type"), "application/json");
    EXPECT_NE(
        state.body.find("{\"id\":2,\"reader\":\"Upek2\",\"attached\":true,\"capturing\":true"),
        std::string::npos)
        << state.body;
    EXPECT_EQ(view.stop(), 143) << view.child().output();
    EXPECT_EQ(view.child().err(), "");
}

// Each POST is answered at once (202); its call's result comes on the event stream, by name, in
// the order of that reader's requests.
TEST(BxhostView, StartAndStopByPostReportTheResultByName) {
    SKIP_UNLESS_BUILT();
    View view({}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    ASSERT_TRUE(stream.waitForAttached({"1", "2"}));
    const auto queued = [&](const char *target, const char *command) {
        Response response = post(view.port(), target);
        EXPECT_EQ(response.status, 202) << target << ": " << response.body;
        EXPECT_EQ(field(response.body, "command"), command) << target;
        EXPECT_EQ(field(response.body, "queued"), "true") << target;
    };
    queued("/readers/1/start", "start");
    queued("/readers/1/start", "start");
    queued("/readers/2/start", "start");
    using Results = std::vector<std::string>;
    std::map<std::string, Results> started;
    ASSERT_TRUE(stream.waitFor([&](const std::string &e) {
        if (field(e, "event") == "capture-started") {
            started[field(e, "id")].push_back(field(e, "resultName"));
        }
        return started["1"].size() == 2 && started["2"].size() == 1;
    }));
    EXPECT_EQ(started["1"], (Results{"CAP_OK", "CAP_ERROR_ALREADY_CAPTURING"}));
    EXPECT_EQ(started["2"], (Results{"CAP_OK"}));
    ASSERT_TRUE(stream.waitFor([](const std::string &e) { return isEvent(e, "1", "image"); }));
    queued("/readers/1/stop", "stop");
    queued("/readers/1/stop", "stop");
    // Every page hears of it; after the stop reader 1 sends nothing while reader 2 goes on.
    Results stopped;
    ASSERT_TRUE(stream.waitFor([&](const std::string &e) {
        if (isEvent(e, "1", "capture-stopped")) {
            stopped.push_back(field(e, "resultName"));
        }
        return !stopped.empty();
    }));
    int images = 0;
    ASSERT_TRUE(stream.waitFor([&](const std::string &e) {
        EXPECT_FALSE(isEvent(e, "1", "image"));
        if (isEvent(e, "1", "capture-stopped")) {
            stopped.push_back(field(e, "resultName"));
        }
        images += isEvent(e, "2", "image") ? 1 : 0;
        return images >= 3 && stopped.size() == 2;
    }));
    EXPECT_EQ(stopped, (Results{"CAP_OK", "CAP_ERROR_NOT_CAPTURING"}));
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

// The FIFOs through which view_slow_reader.cpp tells that reader 1's stop has reached the
// reader library, and through which the test lets it end.
class SlowReaderGate {
  public:
    SlowReaderGate() {
        EXPECT_EQ(0, mkfifo((folder_.path() + "/arrived").c_str(), 0600));
        EXPECT_EQ(0, mkfifo((folder_.path() + "/release").c_str(), 0600));
        // Held open for reading from the start, so that the preloaded library's write of the
        // arrival never waits nor fails.
        arrived_ = open((folder_.path() + "/arrived").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(arrived_, 0);
    }
    ~SlowReaderGate() {
        release();
        close(arrived_);
    }
    std::map<std::string, std::string> env(const std::string &text) const {
        return {{"BXSIM_SCENARIO_TEXT", text},
                {"LD_PRELOAD", kSlowReader},
                {"BXTEST_SLOW_READER", "usb:0001:0002:a"},
                {"BXTEST_SLOW_READER_DIR", folder_.path()},
                // Longer than the test's patience: a view that waits for the call fails the
                // test before the call ends by itself.
                {"BXTEST_SLOW_READER_MS", std::to_string(2 * bxtest::hangBoundMs())}};
    }
    // Waits until the reader library holds the stop; false if it did not come.
    bool arrived() {
        pollfd entry{arrived_, POLLIN, 0};
        const int waited = poll(&entry, 1, static_cast<int>(bxtest::hangBoundMs()));
        return waited == 1 && (entry.revents & POLLIN) != 0;
    }
    void release() {
        if (released_) {
            return;
        }
        released_ = true;
        const int fd =
            open((folder_.path() + "/release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            EXPECT_EQ(1, write(fd, "1", 1));
            close(fd);
        }
    }

  private:
    bxtest::TempDir folder_;
    int arrived_ = -1;
    bool released_ = false;
};

// A reader library that is slow for one reader (its stop held in the library until the test
// lets it go) holds up that reader's tile only: its Stop and the clicks after it are answered at
// once, more than a few are refused, and the page, the other reader's Stop and Start, and its
// images go on; the slow reader's results come once its call returns.
TEST(BxhostView, ASlowReaderHoldsUpOnlyItsOwnTile) {
    SKIP_UNLESS_BUILT();
    SlowReaderGate gate;
    View view({"--start"}, gate.env(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    bool one = false, two = false;
    ASSERT_TRUE(stream.waitFor([&](const std::string &e) {
        one = one || isEvent(e, "1", "image");
        two = two || isEvent(e, "2", "image");
        return one && two;
    }));
    ASSERT_EQ(post(view.port(), "/readers/1/stop").status, 202) << "not answered at once";
    ASSERT_TRUE(gate.arrived()) << view.child().output();
    // Reader 1's stop is held in the library from here until the release.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(post(view.port(), "/readers/1/stop").status, 202) << "click " << i + 2;
    }
    Response refused = post(view.port(), "/readers/1/stop");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("busy"), std::string::npos) << refused.body;
    EXPECT_EQ(request(view.port(), "GET", "/state").status, 200);
    ASSERT_EQ(post(view.port(), "/readers/2/stop").status, 202) << "held up by reader 1";
    ASSERT_TRUE(stream.waitFor([](const std::string &e) {
        EXPECT_FALSE(isEvent(e, "1", "capture-stopped")) << "before its call returned";
        return isEvent(e, "2", "capture-stopped") && field(e, "resultName") == "CAP_OK";
    }));
    EXPECT_EQ(post(view.port(), "/readers/2/start").status, 202);
    ASSERT_TRUE(stream.waitFor([](const std::string &e) {
        EXPECT_FALSE(isEvent(e, "1", "capture-stopped")) << "before its call returned";
        return isEvent(e, "2", "image");
    }));
    gate.release();
    std::vector<std::string> stopped;
    ASSERT_TRUE(stream.waitFor([&](const std::string &e) {
        if (isEvent(e, "1", "capture-stopped")) {
            stopped.push_back(field(e, "resultName"));
        }
        return stopped.size() == 5;
    }));
    EXPECT_EQ(stopped, (std::vector<std::string>{
                           "CAP_OK", "CAP_ERROR_NOT_CAPTURING", "CAP_ERROR_NOT_CAPTURING",
                           "CAP_ERROR_NOT_CAPTURING", "CAP_ERROR_NOT_CAPTURING"}));
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostView, AnswersBadPathsIdsAndParametersWithoutHarm) {
    SKIP_UNLESS_BUILT();
    View view({"--start"}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    bool one = false, two = false;
    // Both readers must have delivered an image first, because the rows that expect 200 for an
    // image would otherwise depend on how fast the machine is. The two flags remember a reader
    // whose image came earlier in the stream.
    ASSERT_TRUE(stream.waitFor([&](const std::string &e) {
        one = one || isEvent(e, "1", "image");
        two = two || isEvent(e, "2", "image");
        return one && two;
    }));
    struct Case {
        const char *method;
        std::string target;
        int status;
    };
    // A reader id has to be plain decimal without sign, leading zero or trailing characters; the
    // one of twenty nines is beyond 64 bits. A bad id is a path that does not exist (404), while a
    // bad `seq` on a good path is a bad request (400). GET on a command's path gives 405, but PUT
    // and DELETE there give 404.
    const Case cases[] = {
        {"GET", "/nothing-here", 404},
        {"GET", "/index.html", 404},
        {"GET", "/readers", 404},
        {"GET", "/readers/", 404},
        {"GET", "/readers//image.png", 404},
        {"GET", "/readers/0/image.png", 404},
        {"GET", "/readers/01/image.png", 404},
        {"GET", "/readers/3/image.png", 404},
        {"GET", "/readers/-1/image.png", 404},
        {"GET", "/readers/abc/image.png", 404},
        {"GET", "/readers/1x/image.png", 404},
        {"GET", "/readers/99999999999999999999/image.png", 404},
        {"GET", "/readers/Upek1/image.png", 404},
        {"GET", "/readers/1/image.png/", 404},
        {"GET", "/readers/1/image.png?seq=abc", 400},
        {"GET", "/readers/1/image.png?seq=-1", 400},
        {"GET", "/readers/1/image.png?seq=", 400},
        {"GET", "/readers/1/image.png?seq=123456789012345678901234", 400},
        {"GET", "/readers/1/image.png?seq=1", 200},
        {"GET", "/readers/1/../../../etc/passwd", 404},
        {"GET", "/..%2f..%2fetc%2fpasswd", 404},
        {"GET", "/readers/%31/image.png", 200},  // the same path, percent-encoded
        {"GET", "/readers/1/start", 405},
        {"POST", "/readers/3/start", 404},
        {"POST", "/readers/0/stop", 404},
        {"POST", "/readers/x/start", 404},
        {"POST", "/readers/1/restart", 404},
        {"POST", "/", 404},
        {"PUT", "/readers/1/start", 404},
        {"DELETE", "/readers/1/stop", 404},
        {"GET", "/" + std::string(9000, 'a'), 414},
    };
    for (const Case &c : cases) {
        // The trace keeps 60 characters of the target, since the last row's is 9001 characters
        // long.
        SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 60));
        // The view's own Origin goes along with each request, so that a POST gets its status from
        // its path and is not turned away with 403 before that.
        Response response = request(view.port(), c.method, c.target, {originOf(view.port())});
        EXPECT_EQ(response.status, c.status) << response.head << response.body;
    }
    // Still serving, still capturing.
    EXPECT_EQ(request(view.port(), "GET", "/state").status, 200);
    ASSERT_TRUE(stream.waitFor([](const std::string &e) { return isEvent(e, "1", "image"); }));
    EXPECT_EQ(view.stop(), 143) << view.child().output();
    EXPECT_EQ(view.child().err(), "");
}

TEST(BxhostView, RefusesRequestsFromOtherOriginsAndHosts) {
    SKIP_UNLESS_BUILT();
    View view({}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    ASSERT_TRUE(stream.waitForAttached({"1"}));
    const std::string port = std::to_string(view.port());
    const std::string other = std::to_string(view.port() == 1 ? 2 : view.port() - 1);
    struct Case {
        const char *method;
        std::vector<std::string> headers;
        bool noHost;
    };
    const Case refused[] = {
        {"POST", {}, false},  // no Origin
        {"POST", {"Origin: http://evil.example"}, false},
        {"POST", {"Origin: null"}, false},
        {"POST", {"Origin: http://127.0.0.1:" + other}, false},
        {"POST", {"Origin: https://127.0.0.1:" + port}, false},
        {"POST", {"Origin: http://localhost:" + port}, false},  // not the Host it was sent to
        {"POST", {"Origin: http://127.0.0.1:" + port + ".evil.example"}, false},
        {"POST", {"Host: evil.example:" + port, "Origin: http://evil.example:" + port}, false},
        {"GET", {"Host: evil.example:" + port}, false},  // DNS rebinding
        {"GET", {"Host: localhost.evil.example:" + port}, false},
        {"GET", {"Host: 127.0.0.1:" + other}, false},
        {"GET", {"Host: 127.0.0.1"}, false},
        {"GET", {"Host: 127.0.0.1:"}, false},
        {"GET", {}, true},  // no Host at all
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.method + (c.headers.empty() ? std::string() : " " + c.headers.back()));
        for (const char *target : {"/readers/1/start", "/state"}) {
            if ((std::string(c.method) == "POST") != (std::string(target) != "/state")) {
                continue;
            }
            EXPECT_EQ(request(view.port(), c.method, target, c.headers, c.noHost).status, 403);
        }
    }
    // None of them started anything; the page's own origin, by either name, may.
    EXPECT_NE(request(view.port(), "GET", "/state")
                  .body.find("\"reader\":\"Upek1\",\"attached\":"
                             "true,\"capturing\":false"),
              std::string::npos);
    Response localhost = request(view.port(), "POST", "/readers/1/start",
                                 {"Host: localhost:" + port, "Origin: http://localhost:" + port});
    EXPECT_EQ(localhost.status, 202);
    EXPECT_TRUE(stream.waitFor([](const std::string &e) {
        return isEvent(e, "1", "capture-started") && field(e, "resultName") == "CAP_OK";
    }));
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostView, AClientThatNeverReadsHoldsUpNeitherCaptureNorOtherClients) {
    SKIP_UNLESS_BUILT();
    // Many events a second, so that a stalled client's socket fills soon.
    View view({"--start"}, scenario("seed 3\nfinger 20ms\njitter 0\nreader usb:0001:0002:a\n"
                                    "reader usb:0001:0003:b\n"));
    ASSERT_GT(view.port(), 0) << view.child().output();
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) {
        // The small receive buffer lets the server's data fill up this side after few events,
        // which is what stalls the stream.
        int fd = connectTo(view.port(), 1024);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            sendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(view.port()) +
                            "\r\n" + cookieLine(view.port()) + "\r\n"));
        stalled.push_back(fd);
    }
    EventStream reading(view.port());
    // A stalled stream's queue either overflows and is dropped, or, where events come slowly,
    // the stream is disconnected once its socket stays full past the write timeout; which comes
    // first depends on the machine's speed, and either bounds what it holds. Meanwhile this
    // stream sees every reader's images go on and the page and images are served.
    uint64_t dropped = 0;
    // Four streams are open at the start: three stalled ones and the one that reads. A count of 1
    // therefore means that all stalled streams have been disconnected.
    uint64_t streams = 4;
    int images = 0;
    ASSERT_TRUE(reading.waitFor([&](const std::string &e) {
        if (field(e, "event") != "image") {
            return false;
        }
        // Every 25th image asks for the state and for a picture, which shows that ordinary
        // requests are answered while the others are stalled. The two counters change only here,
        // so the wait can end only at such an image.
        if (++images % 25 == 0) {
            Response state = request(view.port(), "GET", "/state");
            EXPECT_EQ(state.status, 200);
            dropped = std::strtoull(field(state.body, "dropped").c_str(), nullptr, 10);
            streams = std::strtoull(field(state.body, "streams").c_str(), nullptr, 10);
            EXPECT_EQ(request(view.port(), "GET", "/readers/2/image.png").status, 200);
        }
        return dropped > 0 || streams == 1;
    })) << view.child().output();
    // Ten more images after the stalled clients were dealt with show that capture and this stream
    // outlive that moment.
    int after = 0;
    ASSERT_TRUE(reading.waitFor([&](const std::string &e) {
        after += field(e, "event") == "image" ? 1 : 0;
        return after == 10;
    }));
    EXPECT_EQ(request(view.port(), "GET", "/").status, 200);
    // Shutting down does not wait for them either.
    EXPECT_EQ(view.stop(), 143) << view.child().output();
    EXPECT_EQ(view.child().err(), "");
    // The stalled sockets are closed after bxhost has ended, so that the shutdown above has to
    // cope with them still open.
    for (int fd : stalled) {
        close(fd);
    }
}

TEST(BxhostView, LimitsTheNumberOfEventStreams) {
    SKIP_UNLESS_BUILT();
    View view({"--start"}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(std::make_unique<EventStream>(view.port()));
        // Waiting for each stream's status makes sure that the server has accepted it before the
        // next one asks. Otherwise the ninth request could arrive before all eight places are
        // taken.
        ASSERT_EQ(streams.back()->status(), 200) << i;
    }
    EXPECT_EQ(request(view.port(), "GET", "/events").status, 503);
    EXPECT_EQ(request(view.port(), "GET", "/state").status, 200);
    // A stream that goes away frees its place once the server notices (at its next write).
    streams.pop_back();
    // Until the place is free, a new stream is refused with 503 and nothing else. Between two
    // tries the loop reads one event from a stream that is still open; events are also what make
    // the server write to the closed stream and notice. The loop ends with a failure if that
    // stream runs dry.
    for (;;) {
        auto again = std::make_unique<EventStream>(view.port());
        if (again->status() == 200) {
            break;
        }
        ASSERT_EQ(again->status(), 503);
        ASSERT_TRUE(streams.front()->next().has_value());  // time passes by events, not sleeps
    }
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostView, AnUnpluggedReaderKeepsItsLastImageButTakesNoCommands) {
    SKIP_UNLESS_BUILT();
    // Reader 2 goes right after its first image has been delivered (not at a scenario time,
    // which a slow machine can reach before any image).
    std::map<std::string, std::string> env = scenario(
        "seed 3\nfinger 100ms\njitter 0\nreader usb:0001:0002:a\n"
        "reader usb:0001:0003:b\n");
    // The preloaded library unplugs the named reader at the first grab after the one that returned
    // its image. The plug-in grabs again only after its image callback has returned, so the image
    // event comes before the unplug event.
    env["LD_PRELOAD"] = kUnplugAfterImage;
    env["BXTEST_UNPLUG_AFTER_IMAGE"] = "usb:0001:0003:b";
    View view({"--start"}, env);
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    bool imaged = false;
    ASSERT_TRUE(stream.waitFor([&](const std::string &e) {
        // The flag is set by an earlier event than the one that ends the wait, so checking it
        // afterwards proves the order of the two.
        imaged = imaged || isEvent(e, "2", "image");
        return isEvent(e, "2", "unplugged");
    }));
    EXPECT_TRUE(imaged);
    EXPECT_EQ(request(view.port(), "GET", "/readers/2/image.png").status, 200);
    EXPECT_EQ(post(view.port(), "/readers/2/start").status, 404);
    EXPECT_EQ(post(view.port(), "/readers/2/stop").status, 404);
    EXPECT_NE(request(view.port(), "GET", "/state")
                  .body.find("\"reader\":\"Upek2\",\"attached\":false,\"capturing\":false"),
              std::string::npos);
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostView, ServesThePageWithTheReasonWhenThePluginDoesNotRun) {
    SKIP_UNLESS_BUILT();
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char *reason;
    };
    // Each row stops at a later step: the plug-in or the reader library cannot be loaded, the
    // reader library loads but lacks the reader calls (the C maths library stands in for it), or
    // everything loads and initialization fails.
    const Case cases[] = {
        {{"--plugin", "/nonexistent/libVirEredadUzez.so", "--reader-library", kSimulator},
         {},
         "cannot load plug-in"},
        {{"--reader-library", "/nonexistent/libbsapi.so", "--plugin", kPlugin}, {}, "cannot load"},
        {{"--reader-library", "libm.so.6", "--plugin", kPlugin},
         {},
         "libm.so.6: not a reader library"},
        {{"--plugin", kFakePlugin, "--reader-library", kFakeReader},
         {{"BXHOST_FAKE", "init-fails"}},
         "initialize failed: CAP_ERROR_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // The false leaves out the simulator's arguments, so the libraries come from the row
        // alone.
        View view(c.args, c.env, false);
        ASSERT_GT(view.port(), 0) << view.child().output();
        EXPECT_EQ(request(view.port(), "GET", "/").status, 200);
        Response state = request(view.port(), "GET", "/state");
        // With the opening quote in the search text, the reason has to be the beginning of the
        // error and not just a part of it.
        EXPECT_NE(state.body.find(std::string("\"error\":\"") + c.reason), std::string::npos)
            << state.body;
        EventStream stream(view.port());
        std::optional<std::string> first = stream.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_NE(first->find(c.reason), std::string::npos);
        EXPECT_EQ(post(view.port(), "/readers/1/start").status, 404);
        // The exit code is that of the signal, not of a failure: bxhost goes on serving the page
        // with its reason until it is told to stop.
        EXPECT_EQ(view.stop(), 143);
        EXPECT_NE(view.child().err().find(std::string("bxhost: ") + c.reason), std::string::npos)
            << view.child().err();
    }
}

TEST(BxhostView, ChecksItsListenAddress) {
    struct Case {
        const char *listen;
        bool valid;
    };
    // The rows are, in order: no port, an empty port, one above 65535, a sign, a trailing letter,
    // no host, a name instead of an address, three numbers instead of four, an unclosed bracket,
    // IPv6 without brackets, brackets around something that is no address, and a port of six
    // digits.
    const Case cases[] = {
        {"127.0.0.1", false},        {"127.0.0.1:", false},   {"127.0.0.1:65536", false},
        {"127.0.0.1:-1", false},     {"127.0.0.1:8x", false}, {":8080", false},
        {"example.com:8080", false}, {"1.2.3:8080", false},   {"[::1:8080", false},
        {"::1:8080", false},         {"[nope]:8080", false},  {"127.0.0.1:123456", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listen);
        bxtest::ChildProcess child(kBxhost, {"view", "--listen", c.listen}, {});
        // Code 2 stands for a wrong command line; an address that is well formed but cannot be
        // used gives 1. The test needs no simulator or plug-in, so it does not skip without them.
        EXPECT_EQ(child.finish(), 2);
        EXPECT_NE(child.err().find("bxhost: invalid --listen"), std::string::npos) << child.err();
        EXPECT_EQ(child.out(), "");
    }
}

TEST(BxhostView, WarnsWhenListeningBeyondLoopback) {
    SKIP_UNLESS_BUILT();
    // Every IPv4 address, also when spelled as IPv6's mapping of it: warned of, and the printed
    // address names the loopback, where a browser on this machine reaches it.
    for (const char *listen : {"0.0.0.0:0", "[::ffff:0.0.0.0]:0"}) {
        SCOPED_TRACE(listen);
        bxtest::ChildProcess child(
            kBxhost,
            {"view", "--listen", listen, "--reader-library", kSimulator, "--plugin", kPlugin},
            scenario(kTwoReaders));
        std::string line;
        ASSERT_TRUE(child.nextLine(line));
        EXPECT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
        const int port = std::atoi(line.c_str() + line.rfind(':') + 1);
        const size_t token = line.find("?token=");
        ASSERT_NE(token, std::string::npos) << line;
        tokens()[port] = line.substr(token + 7);
        EXPECT_EQ(request(port, "GET", "/state").status, 200);
        child.signal(SIGINT);
        EXPECT_EQ(child.finish(), 130);
        EXPECT_NE(child.err().find(std::string("bxhost: warning: listening on ") + listen +
                                   ", not a loopback"),
                  std::string::npos)
            << child.err();
    }
}

// Every route wants this run's token: from the printed address once (traded for a cookie only
// the browser sees), then as that cookie. Anything else is 401, a wrong token as much as none.
TEST(BxhostView, EveryRequestNeedsTheRunsToken) {
    SKIP_UNLESS_BUILT();
    View view({"--start"}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    const std::string token = tokens()[view.port()];
    ASSERT_EQ(64u, token.size()) << view.url();
    std::string wrong = token;
    // Only the last of the 64 characters is changed, and to one that surely differs: '0' becomes
    // '1', anything else '0'. The length and the first 63 characters still agree, so a comparison
    // that stops early would accept it.
    wrong[63] = wrong[63] == '0' ? '1' : '0';
    // The port is part of the cookie's name because browsers do not keep cookies apart by port.
    // With one common name, two views on the same host would overwrite each other's token.
    const std::string cookie = "Cookie: bxview-" + std::to_string(view.port()) + "=";
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/"},
        {"GET", "/view.js"},
        {"GET", "/state"},
        {"GET", "/events"},
        {"GET", "/readers/1/image.png"},
        {"POST", "/readers/1/stop"}};
    const std::vector<std::vector<std::string>> refused = {
        {"Cookie: other=1"},
        {cookie + wrong},
        {cookie},
        {"Cookie: bxview-1=" + token},  // another port's cookie
    };
    for (const auto &[method, path] : routes) {
        for (const std::vector<std::string> &headers : refused) {
            std::vector<std::string> all = headers;
            // The valid Origin keeps the POST route from being refused with 403, so that the 401
            // is due to the token.
            all.push_back(originOf(view.port()));
            SCOPED_TRACE(method + " " + path + " " + headers[0]);
            EXPECT_EQ(401, request(view.port(), method, path, all).status);
        }
        SCOPED_TRACE(method + " " + path + " ?token=wrong");
        EXPECT_EQ(401, request(view.port(), method, path + "?token=" + wrong,
                               {"Cookie: none=1", originOf(view.port())})
                           .status);
    }
    // The address bxhost printed: the page, and the cookie its later requests carry.
    Response page = request(view.port(), "GET", "/?token=" + token, {"Cookie: none=1"});
    EXPECT_EQ(200, page.status);
    // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps the browser from sending
    // it with requests that other sites start. The whole header is compared, so a change to any
    // attribute has to be made here as well.
    EXPECT_EQ(page.header("Set-Cookie"), "bxview-" + std::to_string(view.port()) + "=" + token +
                                             "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(200, request(view.port(), "GET", "/state", {cookie + token}).status);
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostView, TheTokenFileHoldsTheAddressForItsOwnerAlone) {
    SKIP_UNLESS_BUILT();
    char folder[] = "/tmp/bxview.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string file = std::string(folder) + "/token";
    {
        View view({"--token-file", file}, scenario(kTwoReaders));
        ASSERT_GT(view.port(), 0) << view.child().output();
        struct stat status {};
        ASSERT_EQ(0, stat(file.c_str(), &status));
        EXPECT_EQ(0600u, status.st_mode & 0777);
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(view.url(), line);
        EXPECT_EQ(view.stop(), 143);
    }
    // It goes with the run: no file is left holding a token that opens nothing.
    EXPECT_NE(0, access(file.c_str(), F_OK)) << "the token file outlived its run";
    // Only the file it wrote: one put in its place meanwhile is another's, and stays.
    {
        View view({"--token-file", file}, scenario(kTwoReaders));
        ASSERT_GT(view.port(), 0) << view.child().output();
        ASSERT_EQ(0, unlink(file.c_str()));
        std::ofstream(file) << "someone else's\n";
        EXPECT_EQ(view.stop(), 143);
    }
    std::string kept;
    std::getline(std::ifstream(file), kept);
    EXPECT_EQ("someone else's", kept);
    ASSERT_EQ(0, unlink(file.c_str()));
    // Never through a symbolic link: bxhost refuses and writes nothing there.
    const std::string target = std::string(folder) + "/target";
    ASSERT_EQ(0, symlink(target.c_str(), file.c_str()));
    bxtest::ChildProcess child(kBxhost, {"view", "--listen", "127.0.0.1:0", "--token-file", file},
                               {});
    EXPECT_EQ(child.finish(), 1);
    EXPECT_NE(child.err().find("bxhost: cannot write --token-file " + file), std::string::npos)
        << child.err();
    EXPECT_EQ(child.out(), "");
    EXPECT_NE(0, access(target.c_str(), F_OK));
    unlink(file.c_str());
    rmdir(folder);
}

// --- hostile and unlucky clients: each probe leaves the others served, memory bounded and
// shutdown prompt ---------------------------------------------------------------------------

// Resident memory of a process, in kB (0 when it cannot be read).
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The value follows the 6 characters of "VmRSS:"; atol skips the blanks before it and
            // stops at the unit after it.
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

// Opens `count` connections at once (without waiting for each in turn, so that a server that
// accepts too few shows as connections not made, not as a long wait) and sends `first` on each;
// the descriptors of those that connected and took it within the patience.
std::vector<int> connectMany(int port, int count, const std::string &first) {
    std::vector<int> pending, connected;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ||
                        errno == EINPROGRESS)) {
            pending.push_back(fd);
        } else if (fd >= 0) {
            close(fd);
        }
    }
    const auto deadline = Clock::now() + bxtest::hangBound();
    while (!pending.empty() && Clock::now() < deadline) {
        std::vector<pollfd> entries;
        for (int fd : pending) {
            entries.push_back({fd, POLLOUT, 0});
        }
        if (poll(entries.data(), entries.size(), 100) < 0) {
            break;
        }
        std::vector<int> still;
        for (const pollfd &entry : entries) {
            int error = 0;
            socklen_t length = sizeof error;
            if (entry.revents == 0) {
                still.push_back(entry.fd);
            } else if (getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                       error == 0 &&
                       send(entry.fd, first.data(), first.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(first.size())) {
                connected.push_back(entry.fd);
            } else {
                close(entry.fd);
            }
        }
        pending = still;
    }
    for (int fd : pending) {
        close(fd);
    }
    return connected;
}

// Whether the server has ended `fd`'s connection (its end or a reset is waiting), without waiting.
bool endedByServer(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    return poll(&entry, 1, 0) == 1 && entry.revents != 0;
}

// Connections that each began a request and add one header line to it every 100 ms, for as
// long as this object lives: never a whole request, never idle.
class Tricklers {
  public:
    Tricklers(int port, int count)
        : fds_(connectMany(port, count,
                           "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\n" + cookieLine(port))) {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (
                !wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
                for (int fd : fds_) {
                    send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        });
    }
    ~Tricklers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        for (int fd : fds_) {
            close(fd);
        }
    }
    size_t open() const { return fds_.size(); }
    // How many the server has ended so far.
    size_t ended() const {
        size_t count = 0;
        for (int fd : fds_) {
            count += endedByServer(fd) ? 1 : 0;
        }
        return count;
    }

  private:
    const std::vector<int> fds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// However a client trickles its request, the server closes the connection once the request is
// overdue, without an answer to it: each byte or line comes well within the idle time, so only
// the request's own deadline can end these.
TEST(BxhostViewProbes, ARequestNotCompleteInTimeIsClosedHoweverItTrickles) {
    SKIP_UNLESS_BUILT();
    View view({}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    ASSERT_TRUE(stream.waitForAttached({"1"}));
    const std::string head =
        "Host: 127.0.0.1:" + std::to_string(view.port()) + "\r\n" + cookieLine(view.port());
    struct Case {
        const char *name;
        std::string start;  // sent at once
        std::string drop;   // then sent again and again
        size_t answers;     // responses before the close
    };
    const Case cases[] = {
        {"a header line at a time", "GET /state HTTP/1.1\r\n" + head, "X-Slow: 1\r\n", 0},
        {"a byte at a time", "GET /state HTTP/1.1\r\n" + head + "X-Slow: ", "a", 0},
        {"its body a byte at a time",
         "POST /readers/1/stop HTTP/1.1\r\n" + head + originOf(view.port()) +
             "\r\nContent-Length: 4000\r\n\r\n",
         "a", 0},
        {"the second request on a connection kept alive",
         "GET /state HTTP/1.1\r\n" + head + "\r\nGET /state HTTP/1.1\r\n" + head, "X-Slow: 1\r\n",
         1},
    };
    struct Client {
        const Case *what;
        int fd;
        std::string received;
        bool ended = false;
    };
    std::vector<Client> clients;
    for (const Case &c : cases) {
        const int fd = connectTo(view.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.start)) << c.name;
        clients.push_back({&c, fd, "", false});
    }
    // One drop each every 100 ms until the server has ended them all.
    const auto deadline = Clock::now() + bxtest::hangBound();
    size_t ended = 0;
    while (ended < clients.size() && Clock::now() < deadline) {
        std::vector<pollfd> entries;
        for (Client &client : clients) {
            if (!client.ended) {
                send(client.fd, client.what->drop.data(), client.what->drop.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            entries.push_back({client.ended ? -1 : client.fd, POLLIN, 0});  // -1: not looked at
        }
        poll(entries.data(), entries.size(), 100);
        for (size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].ended || (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = recv(clients[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                clients[i].received.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno == ECONNRESET) {
                clients[i].ended = true;
                ++ended;
            }
        }
    }
    for (Client &client : clients) {
        SCOPED_TRACE(client.what->name);
        EXPECT_TRUE(client.ended) << "still open, trickling, after the patience";
        size_t answers = 0;
        for (size_t at = client.received.find("HTTP/1.1 "); at != std::string::npos;
             at = client.received.find("HTTP/1.1 ", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, client.what->answers) << client.received.substr(0, 300);
        close(client.fd);
    }
    // The trickled POST never reached the driver.
    EXPECT_EQ(request(view.port(), "GET", "/state").body.find("capture-stopped"),
              std::string::npos);
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

// 200 clients trickle their requests, more than a server of a few dozen connections would take:
// a client with the token is answered while every one of them is still connected, not after the
// server has had to end some of them, nor never.
TEST(BxhostViewProbes, ATokenHolderIsAnsweredBesideTwoHundredTricklers) {
    SKIP_UNLESS_BUILT();
    View view({}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    Tricklers slow(view.port(), 200);
    ASSERT_EQ(200u, slow.open());
    EXPECT_EQ(200, request(view.port(), "GET", "/state").status);
    EXPECT_EQ(0u, slow.ended()) << "tricklers ended before the token holder's answer";
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostViewProbes, SlowHeaderClientsHoldUpNoOtherClient) {
    SKIP_UNLESS_BUILT();
    View view({"--start"}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    // Twice the threads a thread-per-connection server would have.
    Tricklers slow(view.port(), 32);
    // All 32 must be connected, otherwise the answers below would say less than they seem to.
    ASSERT_EQ(32u, slow.open());
    // Answered while every slow client still trickles.
    EXPECT_EQ(200, request(view.port(), "GET", "/state").status);
    EXPECT_EQ(200, request(view.port(), "GET", "/view.js").status);
    EventStream stream(view.port());
    EXPECT_TRUE(stream.waitFor([](const std::string &e) { return isEvent(e, "1", "image"); }));
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostViewProbes, ShutdownEndsWhateverTheClientsDo) {
    SKIP_UNLESS_BUILT();
    View view({"--start"}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    Tricklers slow(view.port(), 4);
    const int silent = connectTo(view.port());        // connected, says nothing
    const int unread = connectTo(view.port(), 1024);  // an event stream it never reads
    ASSERT_TRUE(
        sendAll(unread, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(view.port()) +
                            "\r\n" + cookieLine(view.port()) + "\r\n"));
    EXPECT_EQ(200, request(view.port(), "GET", "/state").status);
    // SIGTERM while they all hang on: bxhost ends (the child's patience bounds it).
    EXPECT_EQ(view.stop(), 143) << view.child().output();
    close(silent);
    close(unread);
}

// Sends `piece` again and again (up to `most` bytes) until the server stops taking it; returns
// the bytes it took. A server that buffers without bound takes them all.
size_t floodUntilRefused(int fd, const std::string &piece, size_t most) {
    size_t sent = 0;
    const auto deadline = Clock::now() + bxtest::hangBound();
    // The bound is checked before each send, so the result may pass `most` by less than one piece.
    // Bytes count as sent once the kernel takes them, so what lies in socket buffers is included.
    while (sent < most && Clock::now() < deadline) {
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, 100) < 0 || (entry.revents & (POLLERR | POLLHUP)) != 0) {
            break;
        }
        if ((entry.revents & POLLOUT) == 0) {
            // Not taking more: a bounded server stops reading, then answers and closes.
            char answer[256];
            pollfd in{fd, POLLIN, 0};
            // An answer or a closed connection (recv() gives 0) both mean that the server has had
            // enough. If there is neither, the server may just be slow, and the loop tries again
            // until the deadline.
            if (poll(&in, 1, 0) > 0 && recv(fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
                break;
            }
            continue;
        }
        const ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN means that the socket filled up between poll() and send(), which is no refusal;
        // the next round waits for room again. Other errors mean that the connection is gone.
        if (n < 0 && errno != EAGAIN) {
            break;
        }
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return sent;
}

TEST(BxhostViewProbes, OversizedHeadersAreCutOffInBoundedMemory) {
    SKIP_UNLESS_BUILT();
    View view({}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    // One request goes through before the measurement, so that memory taken for the first
    // connection does not count as growth.
    ASSERT_EQ(200, request(view.port(), "GET", "/state").status);
    const long before = residentKb(view.child().pid());
    constexpr size_t kFlood = 256u << 20;  // what each client tries to send
    struct Case {
        const char *name;
        std::string start, piece;
    };
    // The two shapes reach different limits: a single line that never ends, and complete lines of
    // modest size without an end to their number.
    const Case cases[] = {
        {"one endless header line", "X-Long: ", std::string(64 * 1024, 'a')},
        {"many 8 KB header lines", "", "X-Line: " + std::string(8 * 1024, 'b') + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo(view.port());
        ASSERT_TRUE(sendAll(fd, "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(view.port()) + "\r\n" + c.start));
        // Of the 256 MiB offered, less than 64 MiB may be taken, socket buffers included. The
        // memory check after the loop is tighter: 32 * 1024 kB, which is 32 MiB, over both cases
        // together.
        EXPECT_LT(floodUntilRefused(fd, c.piece, kFlood), kFlood / 4);
        close(fd);
        EXPECT_EQ(200, request(view.port(), "GET", "/state").status);
    }
    EXPECT_LT(residentKb(view.child().pid()) - before, 32 * 1024) << "kB more than before";
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

// Many clients fetch one large image and never read it: each response sends the view's one
// PNG of that image, not a copy of its own, so they cost the view no memory of theirs.
TEST(BxhostViewProbes, ClientsFetchingOneImageShareItsBuffer) {
    SKIP_UNLESS_BUILT();
    // Noise, which PNG cannot shrink: the view's PNG of it is as large as its pixels.
    constexpr uint32_t kSide = 1536;
    std::vector<unsigned char> noise(static_cast<size_t>(kSide) * kSide);
    uint32_t state = 12345;
    for (unsigned char &pixel : noise) {
        state = state * 1664525u + 1013904223u;
        pixel = static_cast<unsigned char>(state >> 24);
    }
    bxtest::TempDir folder;
    bxtest::writePng(folder.path() + "/noise.png", kSide, kSide, noise);
    View view({}, scenario("seed 3\nfinger 100ms\njitter 0\nimages " + folder.path() +
                           "\nreader usb:0001:0002:a\n"));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    ASSERT_TRUE(stream.waitForAttached({"1"}));
    // One image, then no other: every client below asks for the same one.
    ASSERT_EQ(post(view.port(), "/readers/1/start").status / 100, 2);
    ASSERT_TRUE(stream.waitFor([](const std::string &e) { return isEvent(e, "1", "image"); }));
    ASSERT_EQ(post(view.port(), "/readers/1/stop").status / 100, 2);
    ASSERT_TRUE(
        stream.waitFor([](const std::string &e) { return isEvent(e, "1", "capture-stopped"); }));
    const Response whole = request(view.port(), "GET", "/readers/1/image.png");
    ASSERT_EQ(whole.status, 200);
    const long pngKb = static_cast<long>(whole.body.size() / 1024);
    ASSERT_GT(pngKb, 2 * 1024) << "the PNG is too small to tell a copy from none";
    const long before = residentKb(view.child().pid());
    constexpr int kClients = 32;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectTo(view.port(), 1024);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(sendAll(fd, "GET /readers/1/image.png HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(view.port()) + "\r\n" + cookieLine(view.port()) +
                                    "\r\n"));
    }
    // Every response is under way (its head has come), and none is read any further.
    for (int fd : clients) {
        std::string head;
        const auto deadline = Clock::now() + bxtest::hangBound();
        while (head.find("\r\n\r\n") == std::string::npos && receiveSome(fd, head, deadline)) {
        }
        ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 200);
    }
    const long grown = residentKb(view.child().pid()) - before;
    EXPECT_LT(grown, kClients * pngKb / 4)
        << "kB more with " << kClients << " clients of a " << pngKb << " kB PNG";
    for (int fd : clients) {
        close(fd);
    }
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostViewProbes, RangesAreNotMultiplied) {
    SKIP_UNLESS_BUILT();
    View view({}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    const size_t whole = request(view.port(), "GET", "/view.js").body.size();
    ASSERT_GT(whole, 0u);
    std::string ranges = "Range: bytes=0-";
    // The text starts with 15 characters and grows by 3 at a time: 2662 additions bring it to
    // 8001. That makes 2663 ranges, each asking for the whole file.
    while (ranges.size() < 8000) {
        ranges += ",0-";
    }
    Response response = request(view.port(), "GET", "/view.js", {ranges});
    // Ignoring the header, sending a part, and refusing the ranges are all accepted. What counts
    // is the size: the body must not be larger than the file sent once.
    EXPECT_TRUE(response.status == 200 || response.status == 206 || response.status == 416)
        << response.status;
    EXPECT_LE(response.body.size(), whole);
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostViewProbes, PipelinedRequestsAreAllAnswered) {
    SKIP_UNLESS_BUILT();
    View view({"--start"}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    ASSERT_TRUE(stream.waitFor([](const std::string &e) { return isEvent(e, "1", "image"); }));
    const std::string head =
        "Host: 127.0.0.1:" + std::to_string(view.port()) + "\r\n" + cookieLine(view.port());
    const int fd = connectTo(view.port());
    // Three requests in one send, the POST in the middle.
    ASSERT_TRUE(sendAll(fd, "GET /state HTTP/1.1\r\n" + head + "\r\n" +
                                "POST /readers/1/stop HTTP/1.1\r\n" + head + originOf(view.port()) +
                                "\r\nContent-Length: 0\r\n\r\n" + "GET /view.css HTTP/1.1\r\n" +
                                head + "Connection: close\r\n\r\n"));
    std::string raw;
    const auto deadline = Clock::now() + bxtest::hangBound();
    while (receiveSome(fd, raw, deadline)) {
    }
    close(fd);
    size_t answers = 0;
    for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
         at = raw.find("HTTP/1.1 ", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(3u, answers) << raw.substr(0, 400);
    const size_t queued = raw.find("HTTP/1.1 202");
    EXPECT_NE(queued, std::string::npos) << raw.substr(0, 400);
    EXPECT_EQ(raw.find("HTTP/1.1 200"), raw.rfind("HTTP/1.1 200", queued)) << "the GETs, in order";
    EXPECT_NE(raw.find("HTTP/1.1 200", queued), std::string::npos) << raw.substr(0, 400);
    EXPECT_TRUE(stream.waitFor([](const std::string &e) {
        return isEvent(e, "1", "capture-stopped") && field(e, "resultName") == "CAP_OK";
    })) << "the POST ran";
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostViewProbes, APostWithoutContentLengthIsAnsweredAsBodiless) {
    SKIP_UNLESS_BUILT();
    View view({"--start"}, scenario(kTwoReaders));
    ASSERT_GT(view.port(), 0) << view.child().output();
    EventStream stream(view.port());
    ASSERT_TRUE(stream.waitFor([](const std::string &e) { return isEvent(e, "1", "image"); }));
    const int fd = connectTo(view.port());
    // No Content-Length, no chunks, and the connection stays open: a request without a body.
    ASSERT_TRUE(sendAll(
        fd, "POST /readers/1/stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(view.port()) +
                "\r\n" + cookieLine(view.port()) + originOf(view.port()) + "\r\n\r\n"));
    std::string raw;
    const auto deadline = Clock::now() + bxtest::hangBound();
    while (raw.find("}") == std::string::npos && receiveSome(fd, raw, deadline)) {
    }
    close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 202", 0), 0u) << raw;
    EXPECT_TRUE(stream.waitFor([](const std::string &e) {
        return isEvent(e, "1", "capture-stopped") && field(e, "resultName") == "CAP_OK";
    })) << "the POST ran";
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

// A reader replugged again and again is a new reader each time: the view keeps the tiles of
// the latest unplugged ones only.
TEST(BxhostView, KeepsTheLatestUnpluggedReadersOnly) {
    SKIP_UNLESS_BUILT();
    std::string text = "seed 3\nfinger 100ms\n";
    // Twelve readers with device numbers from 10 to 21, more than the eight tiles kept, each
    // unplugged at 100 ms.
    for (int i = 0; i < 12; ++i) {
        text += "reader usb:0001:00" + std::to_string(10 + i) + ":r unplug 100ms\n";
    }
    View view({}, scenario(text));
    ASSERT_GT(view.port(), 0) << view.child().output();
    auto count = [](const std::string &body, const std::string &what) {
        size_t n = 0;
        for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // Every reader reported and then unplugged (the plug-in's next pass tells them at once).
    std::string state;
    const auto deadline = Clock::now() + bxtest::hangBound();
    // The first condition keeps the loop from ending before any reader was reported, when both
    // counts are 0. The comma expression sleeps 50 ms and then yields true; it is reached only if
    // another round is needed and the deadline has not passed.
    do {
        state = request(view.port(), "GET", "/state").body;
    } while ((count(state, "\"attached\":false") == 0 || count(state, "\"attached\":true") > 0) &&
             Clock::now() < deadline &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(50)), true));
    EXPECT_EQ(0u, count(state, "\"attached\":true")) << state;
    // Of the twelve unplugged readers, eight are still listed and four have been dropped.
    EXPECT_EQ(8u, count(state, "\"attached\":false")) << state;
    EXPECT_EQ(view.stop(), 143) << view.child().output();
}

TEST(BxhostView, AnIpv4MappedLoopbackAddressIsLoopback) {
    SKIP_UNLESS_BUILT();
    bxtest::ChildProcess child(kBxhost,
                               {"view", "--listen", "[::ffff:127.0.0.1]:0", "--reader-library",
                                kSimulator, "--plugin", kPlugin},
                               scenario(kTwoReaders));
    std::string line;
    ASSERT_TRUE(child.nextLine(line)) << child.err();
    child.signal(SIGINT);
    EXPECT_EQ(child.finish(), 130);
    // The check is for the absence of the warning alone, so other text on standard error would not
    // fail this test.
    EXPECT_EQ(child.err().find("not a loopback"), std::string::npos) << child.err();
}

TEST(BxhostView, FailsWhenItCannotListen) {
    // A port that is taken: bxhost says so and loads nothing.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // The socket has to listen, not just be bound: a listening socket keeps the port taken even
    // from a server that sets SO_REUSEADDR.
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    // The bind asked for port 0, so the port the kernel chose has to be read back before it can be
    // given to bxhost.
    getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    bxtest::ChildProcess child(kBxhost, {"view", "--listen", listen}, {});
    EXPECT_EQ(child.finish(), 1);
    // No address may be printed, since a caller would take it as a sign that the view is being
    // served.
    EXPECT_EQ(child.out(), "");
    EXPECT_NE(child.err().find("bxhost: cannot listen on " + listen + ": "), std::string::npos)
        << child.err();
    close(taken);
}

}  // namespace
