// bxhost as integrators run it: the built binary as a child process, with the project's
// simulator and plug-in, or with a stand-in plug-in for the failure paths.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/json_lines.h"
#include "support/png_file.h"

namespace {

// The build passes these paths in as compile definitions, so the tests run exactly the binary and
// libraries it names and search for nothing. kPlugin and kSimulator do double duty: the help test
// also looks for them, letter by letter, in the defaults bxhost prints. A build that spells them
// differently from how bxhost derives them, through a symbolic link for instance, fails there
// although both name the same file.
const std::string kBxhost = BXHOST_BINARY;
const std::string kSimulator = BXHOST_TEST_SIMULATOR;
const std::string kPlugin = BXHOST_TEST_PLUGIN;
const std::string kFakePlugin = BXHOST_TEST_FAKE_PLUGIN;
const std::string kUnplugAfterImage = BXHOST_TEST_UNPLUG_AFTER_IMAGE;
// The stand-in plug-in's reader library: the eight calls, and two devices to enumerate.
const std::string kFakeReader = BXHOST_TEST_FAKE_READER;
// A reader library lacking ABSCancelOperation and ABSFree.
const std::string kPartialReader = BXHOST_TEST_PARTIAL_READER;
// A loadable library that is neither a reader library nor a plug-in.
const std::string kSomeLibrary = "libm.so.6";

// Tells presence alone: F_OK asks neither for read permission nor whether the file can be loaded.
// A dangling symbolic link counts as absent, because access follows links. BxhostEndToEnd::SetUp
// uses it to skip its tests when a library was not built.
bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// Shell-style match of the whole text: '*' any run of characters, '?' one, [..] a set.
bool matches(const std::string &text, const std::string &pattern) {
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// Works on its own copy of the text and goes on behind each replacement, so text just put in is
// not searched again. Turning "lib/A lib/A" from "lib/A" to "lib/x/A" replaces at 0, continues at
// 7 and finds the second one at 8. `from` must not be empty, since find would then match at every
// position and the loop would not end.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A bxhost child process with its output on pipes.
class Child : public bxtest::ChildProcess {
  public:
    // Generous: bxhost's own bounds are seconds; the watchdog catches a real hang.
    Child(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
        : ChildProcess(kBxhost, args, env, bxtest::scaled(std::chrono::seconds(120))) {}

    // Reads until stdout holds a line matching `pattern` (true) or the output ends (false).
    bool waitForLine(const std::string &pattern) {
        // The predicate looks at stdout from its beginning each time it is called, so a line that
        // arrived earlier than the wait still counts.
        return waitForOutput([&](const std::string &out) {
            size_t from = 0;
            // A line is tried only once its newline has come. Output cut in the middle, "Fake1
            // 3/10000" of "Fake1 3/1000000 ...", is therefore left for a later call, and a pattern
            // without a trailing '*' cannot match a line that is still growing.
            for (size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
                if (matches(out.substr(from, end - from), pattern)) {
                    return true;
                }
            }
            return false;
        });
    }
};

// runBxhost fills this by position. `out` and `err` have the same type, so swapping them in the
// declaration still compiles and quietly exchanges the two streams in the tests that read them.
struct Result {
    int exitCode;
    std::string out, err;
};

// For the tests that need no contact with the running child: it runs to its end and all its output
// is handed over at once. Tests that wait for a line or send a signal use Child directly.
Result runBxhost(const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env = {}) {
    Child child(args, env);
    // finish comes before out() and err() are read, so the texts copied into the result are those
    // of the whole run and not of its beginning.
    int code = child.finish();
    return {code, child.out(), child.err()};
}

// Splits at newlines and keeps empty lines: "a\n\nb\n" gives "a", "" and "b". Text behind the last
// newline is not returned, so "a\nb" gives just "a", and empty text gives an empty vector. Callers
// therefore check the size before they index or call back().
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        result.push_back(text.substr(from, end - from));
    }
    return result;
}

// A fresh folder under the test's temporary directory, removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        const char *base = std::getenv("TMPDIR");
        // mkdtemp writes the name it chose over the six X's, which is why the pattern is a
        // modifiable string of its own and its data() is passed. The folder is created with access
        // for its owner alone.
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bxhost-test.XXXXXX";
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
        // An EXPECT, because a constructor cannot use GoogleTest's fatal ASSERT macros, which
        // return from the function. The test is marked as failed but its body still runs.
        EXPECT_FALSE(path_.empty());
    }
    ~TempFolder() { removeAll(path_); }
    const std::string &path() const { return path_; }

    // `sub` is appended as it is and so must start with '/', as in "/out". The names are those of
    // one level, subfolders included. A folder that cannot be opened gives the same empty set as
    // an empty one, which lets a test accept "never created" and "created but empty" with one
    // check. The set sorts the names, and comparisons further down rely on that order.
    std::set<std::string> entries(const std::string &sub = "") const {
        std::set<std::string> names;
        if (DIR *dir = opendir((path_ + sub).c_str())) {
            while (dirent *entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.insert(name);
                }
            }
            closedir(dir);
        }
        return names;
    }

  private:
    // Whatever opendir accepts is treated as a folder, and everything else is unlinked. The
    // contents go first because rmdir refuses a folder that still holds something. "." and ".."
    // must be left out, or the recursion would turn back on the folder itself and on its parent.
    // Errors are not reported, so clean-up does not change a test's result.
    static void removeAll(const std::string &path) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    removeAll(path + "/" + name);
                }
            }
            closedir(dir);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    std::string path_;
};

using bxtest::field;
using bxtest::Png;
using bxtest::readPng;

// An inch is 0.0254 m, and PNG stores whole pixels per metre, so the way back has to round. 1000
// dpi is stored as 39370; times 0.0254 that is 999.998, and adding 0.5 before the cast gives 1000.
// A bare cast would give 999.
int dpiOf(uint32_t perMetre) {
    return static_cast<int>(perMetre * 0.0254 + 0.5);
}

// A strict JSON syntax check, enough to tell a broken escape or a missing comma.
class JsonChecker {
  public:
    // Three conditions in a fixed order: the text starts with an object, that object parses, and
    // nothing but white space follows it. The last one rejects two objects run together on one
    // line, and the first one rejects a bare array or string, which value() alone would accept.
    static bool isObject(const std::string &text) {
        JsonChecker checker(text);
        return checker.peek() == '{' && checker.value() && checker.skip() == text.size();
    }

  private:
    explicit JsonChecker(const std::string &text) : text_(text) {}
    size_t skip() {
        while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) {
            ++at_;
        }
        return at_;
    }
    // Moves past white space before it looks, and so does eat, which is built on it. The string
    // scanner therefore reads text_ directly after its opening quote: going through peek would
    // swallow blanks that belong to the string. At the end of the text it returns '\0', for which
    // value() has no case of its own, so control reaches number(), which consumes nothing and
    // fails.
    char peek() { return skip() < text_.size() ? text_[at_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }
    // Needs at_ on the word's first letter, where value()'s peek has put it. compare clips at the
    // end of the text, so a cut-off "tru" is simply unequal. What follows the word is left to the
    // caller: in "truex" the x remains and is refused where a comma or a closing bracket is due.
    bool literal(const char *word) {
        if (text_.compare(at_, std::strlen(word), word) != 0) {
            return false;
        }
        at_ += std::strlen(word);
        return true;
    }
    // Accepts bytes from 0x80 up without checking that they form valid UTF-8. A test that cares
    // about replaced bytes has to look for the escape itself, as the one with the awkward folder
    // name does.
    bool string() {
        if (!eat('"')) {
            return false;
        }
        while (at_ < text_.size()) {
            // The cast matters where char is signed: byte 0xff would be -1, fall under the limit
            // of 0x20 below and be refused as a control character.
            auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (at_ >= text_.size()) {
                    return false;
                }
                char e = text_[at_++];
                if (e == 'u') {
                    // `i` counts the four hex digits while at_ moves along with it, so after the
                    // loop at_ stands behind the escape. A text that ends inside the escape is
                    // refused by the length check before it is indexed. The two halves of a
                    // surrogate pair are accepted as two separate escapes.
                    for (int i = 0; i < 4; ++i, ++at_) {
                        if (at_ >= text_.size() ||
                            !std::isxdigit(static_cast<unsigned char>(text_[at_]))) {
                            return false;
                        }
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
                    return false;
                }
            }
        }
        return false;
    }
    // Takes a run of characters that occur in numbers and does not check their order. What it has
    // to catch is a value that is not there: in {"a":} peek sees '}', nothing is consumed, at_
    // equals start and the result is false.
    bool number() {
        size_t start = at_;
        eat('-');
        while (at_ < text_.size() && std::strchr("0123456789.eE+-", text_[at_]) != nullptr) {
            ++at_;
        }
        return at_ > start;
    }
    // Recursive descent on one character of look-ahead. peek has placed at_ on the opening
    // bracket, so ++at_ steps over it. After a comma another member is required, so {"a":1,} fails
    // in string() at the '}'. With a comma missing, as in {"a":1 "b":2}, eat(',') ends the loop
    // and eat('}') then meets the quote and fails.
    bool value() {
        switch (peek()) {
            case '{':
                ++at_;
                if (eat('}')) {
                    return true;
                }
                do {
                    if (!string() || !eat(':') || !value()) {
                        return false;
                    }
                } while (eat(','));
                return eat('}');
            case '[':
                ++at_;
                if (eat(']')) {
                    return true;
                }
                do {
                    if (!value()) {
                        return false;
                    }
                } while (eat(','));
                return eat(']');
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }
    // A reference, not a copy: the text must outlive the checker. That holds because the
    // constructor is private and isObject, which makes the checker as a local variable, is done
    // with it before it returns.
    const std::string &text_;
    size_t at_ = 0;
};

// Judges by name alone and opens nothing. A leading '.' rules a file out even if it ends in .png,
// since strayFiles counts it as unfinished; the two functions divide a folder's names between them
// without overlap. The result keeps the set's sorted order, so it can be compared with a list
// written out in that order.
std::vector<std::string> pngFiles(const std::set<std::string> &names) {
    std::vector<std::string> files;
    for (const std::string &name : names) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".png" && name[0] != '.') {
            files.push_back(name);
        }
    }
    return files;
}

// Names in `names` that are not finished PNG files (temporary files left behind, say).
std::vector<std::string> strayFiles(const std::set<std::string> &names) {
    std::vector<std::string> stray;
    for (const std::string &name : names) {
        // The size test has to come before the substr: for a name of two letters size() - 4 would
        // wrap around to a huge number and substr would throw. name[0] is fine without a check
        // because directory entries are not empty.
        if (name[0] == '.' || name.size() < 4 || name.substr(name.size() - 4) != ".png") {
            stray.push_back(name);
        }
    }
    return stray;
}

// BXHOST_FAKE selects how the fake plug-in behaves for this run. "images" is the ordinary case;
// other tests pass modes that fail, use an odd reader id or are slow to return from a call. Being
// an environment variable, it needs no option in bxhost.
std::map<std::string, std::string> fakeEnv(const std::string &mode = "images") {
    return {{"BXHOST_FAKE", mode}};
}

// Puts the two library options behind the caller's own arguments, so a test can still lead with a
// global option such as -q. The last argument passed in must be complete: if it were an option
// waiting for its value, "--reader-library" would be taken for that value.
std::vector<std::string> withFake(std::vector<std::string> args) {
    args.insert(args.end(), {"--reader-library", kFakeReader, "--plugin", kFakePlugin});
    return args;
}

// Reads in binary, so pixel data with NUL bytes arrives unchanged. A file that cannot be opened
// gives the same empty string as an empty file, so a caller for which that matters checks for
// emptiness first.
std::string readFile(const std::string &path) {
    std::string bytes;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            bytes.append(buffer, got);
        }
        std::fclose(file);
    }
    return bytes;
}

// --- command line and loading failures --------------------------------------------------------

struct BadInput {
    const char *name;
    std::vector<std::string> args;  // "@OUT" stands for the test's output folder
    const char *fakeMode;           // non-null: run against the stand-in plug-in in this mode
    // In this table 2 means the command line was refused, 3 that a library could not be used, and
    // 1 that the run failed after both had loaded.
    int exitCode;
    const char *message;  // pattern (see matches) of the one stderr line, after "bxhost: "
};

// GoogleTest makes these names part of the test's name, so each must be unique within the suite
// and consist of letters, digits and underscores.
std::string printName(const testing::TestParamInfo<BadInput> &info) {
    return info.param.name;
}
// GoogleTest finds this overload through the type's namespace and prints the case's name in
// failure messages. Without it the parameter would be shown as a dump of its bytes, so each
// parameter type here has its own.
void PrintTo(const BadInput &c, std::ostream *out) {
    *out << c.name;
}

class BadInputTest : public testing::TestWithParam<BadInput> {};

// Each case checks three things together: the exit code, exactly one line on stderr, and a folder
// without leftovers. A failure that is reported twice, or reported correctly after a file was
// already written, fails too.
TEST_P(BadInputTest, FailsWithOneLineAndWritesNothing) {
    const BadInput &c = GetParam();
    TempFolder folder;
    std::string file = folder.path() + "/plain-file";
    // Creates the file behind @FILE in one expression. If open fails it returns -1 and close(-1)
    // fails as well, so this single check covers both calls.
    ASSERT_EQ(0, close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)));
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        // @OUT becomes a path that does not exist yet, so the check at the end can tell whether
        // anything was written there. @FILE becomes a path that exists but is no folder.
        args.push_back(replaced(replaced(arg, "@OUT", folder.path() + "/out"), "@FILE", file));
    }
    // Only cases with a mode get the library options added. MissingValue and ShortMissingValue
    // depend on that: their last word is --count or -c, and one more argument behind it would
    // become its value and change the error under test.
    if (c.fakeMode != nullptr) {
        args = withFake(args);
    }
    Result r = runBxhost(
        args, c.fakeMode != nullptr ? fakeEnv(c.fakeMode) : std::map<std::string, std::string>{});
    EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
    std::vector<std::string> errLines = lines(r.err);
    // Fatal, because errLines[0] is read next and does not exist if bxhost said nothing.
    ASSERT_EQ(1u, errLines.size()) << r.err;
    EXPECT_TRUE(matches(errLines[0], "bxhost: " + std::string(c.message))) << errLines[0];
    // capture may have created its (empty) output folder before it failed; nothing else.
    std::set<std::string> left = folder.entries();
    left.erase("out");
    EXPECT_EQ(std::set<std::string>{"plain-file"}, left) << "left behind files";
    EXPECT_TRUE(folder.entries("/out").empty());
}

// The rows that expect 2 name neither a mode nor a library. Rows about a bad library pass it in
// their own arguments next to a good one, so that only one of the two can be to blame. A message
// that ends in '*' leaves the rest of the line open, and one without it fixes the wording to the
// end.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    testing::Values(
        BadInput{"NoCommand", {}, nullptr, 2, "no command given (see 'bxhost --help')"},
        BadInput{
            "UnknownCommand", {"lst"}, nullptr, 2, "unknown command 'lst' (see 'bxhost --help')"},
        BadInput{"UnknownOption",
                 {"list", "--frobnicate"},
                 nullptr,
                 2,
                 "unknown option '--frobnicate' (see 'bxhost list --help')"},
        BadInput{"OptionOfAnotherCommand",
                 {"list", "--count", "3"},
                 nullptr,
                 2,
                 "option --count does not apply to 'list'*"},
        BadInput{"CommandOptionBeforeCommand",
                 {"--json", "watch"},
                 nullptr,
                 2,
                 "option --json belongs after a command*"},
        BadInput{"MissingValue",
                 {"capture", "--out", "@OUT", "--count"},
                 nullptr,
                 2,
                 "option --count needs a value*"},
        BadInput{"ZeroCount",
                 {"capture", "--count", "0", "--out", "@OUT"},
                 nullptr,
                 2,
                 "invalid --count '0': expected a whole number from 1 to 1000000"},
        BadInput{"NegativeCount",
                 {"capture", "--count=-2", "--out", "@OUT"},
                 nullptr,
                 2,
                 "invalid --count '-2':*"},
        BadInput{"TextCount",
                 {"capture", "--count", "3x", "--out", "@OUT"},
                 nullptr,
                 2,
                 "invalid --count '3x':*"},
        BadInput{
            "BadSeconds", {"watch", "--seconds", "soon"}, nullptr, 2, "invalid --seconds 'soon':*"},
        BadInput{
            "FlagWithValue", {"watch", "--json=yes"}, nullptr, 2, "option --json takes no value"},
        BadInput{"ExtraArgument", {"list", "now"}, nullptr, 2, "unexpected argument 'now'*"},
        BadInput{"MissingReaderLibrary",
                 {"list", "--reader-library", "/nonexistent/libbsapi.so", "--plugin", kFakePlugin},
                 nullptr,
                 3,
                 "cannot load reader library: /nonexistent/libbsapi.so: *No such file*"},
        BadInput{"MissingPlugin",
                 {"list", "--reader-library", kFakeReader, "--plugin", "/nonexistent/p.so"},
                 nullptr,
                 3,
                 "cannot load plug-in: /nonexistent/p.so: *No such file*"},
        BadInput{
            "NotAPlugin",
            {"capture", "--out", "@OUT", "--reader-library", kFakeReader, "--plugin", kSomeLibrary},
            nullptr,
            3,
            "libm.so.6: not a capture plug-in: *getCapPlugins*"},
        // The plug-in is fine; the reader library is to blame, and what it lacks is named.
        BadInput{"NotAReaderLibrary",
                 {"list", "--reader-library", kSomeLibrary, "--plugin", kFakePlugin},
                 nullptr,
                 3,
                 "libm.so.6: not a reader library: it lacks ABSInitialize, ABSTerminate, "
                 "ABSEnumerateDevices, ABSOpen, ABSGrab, ABSCancelOperation, ABSClose, ABSFree"},
        BadInput{"ReaderLibraryLackingTwoCalls",
                 {"capture", "--out", "@OUT", "--reader-library", kPartialReader, "--plugin",
                  kFakePlugin},
                 nullptr,
                 3,
                 "*/partial_reader/libbsapi.so: not a reader library: it lacks "
                 "ABSCancelOperation, ABSFree"},
        BadInput{"VersionOfAWrongReaderLibrary",
                 {"--version", "--reader-library", kSomeLibrary, "--plugin", kFakePlugin},
                 nullptr,
                 3,
                 "libm.so.6: not a reader library: it lacks *"},
        BadInput{"EmptyTable",
                 {"list"},
                 "empty",
                 3,
                 "*/libbxhost_fake_plugin.so: getCapPlugins returned an empty plug-in table"},
        BadInput{"InitializeFails",
                 {"watch", "--seconds", "5"},
                 "init-fails",
                 1,
                 "initialize failed: CAP_ERROR_START_FAILED (-8)"},
        BadInput{"StartCaptureFails",
                 {"capture", "--out", "@OUT"},
                 "open-fails",
                 1,
                 "startCapture(Fake1) failed: CAP_ERROR_OPEN_FAILED (-13)"},
        BadInput{"UnknownReaderWaitedFor",
                 {"capture", "--reader", "Upek9", "--wait", "0.5", "--out", "@OUT"},
                 "images",
                 1,
                 "reader Upek9 did not appear within 0.5 s (attached: Fake1)"},
        // No --wait: the first enumeration is over without it, so capture fails at once.
        BadInput{"UnknownReader",
                 {"capture", "-r", "Upek9", "--out", "@OUT"},
                 "images",
                 1,
                 "reader Upek9 is not attached (attached: Fake1)"},
        BadInput{"UnknownShortOption", {"list", "-x"}, nullptr, 2, "unknown option '-x'*"},
        BadInput{"ShortOptionOfAnotherCommand",
                 {"list", "-c", "3"},
                 nullptr,
                 2,
                 "option -c does not apply to 'list'*"},
        BadInput{"LongListIsNotForCapture",
                 {"capture", "-o", "@OUT", "-l"},
                 nullptr,
                 2,
                 "option -l does not apply to 'capture'*"},
        BadInput{"ShortMissingValue",
                 {"capture", "-o", "@OUT", "-c"},
                 nullptr,
                 2,
                 "option -c needs a value*"},
        BadInput{
            "ShortBadValue", {"capture", "-c0", "-o", "@OUT"}, nullptr, 2, "invalid --count '0':*"},
        BadInput{"GroupedFlagBeforeValue",
                 {"capture", "-qc", "x", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --count 'x':*"},
        BadInput{"BadFormat",
                 {"capture", "--format", "gif", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --format 'gif': expected png, pgm or raw"},
        BadInput{"NameWithSlash",
                 {"capture", "--name", "../{seq}", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name '../{seq}': a name may not start with '.'"},
        BadInput{"NameWithFolder",
                 {"capture", "--name", "x/{seq}", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name 'x/{seq}': a name may not contain '/'"},
        BadInput{"NameWithUnknownField",
                 {"capture", "--name", "{id}-{seq}", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name '{id}-{seq}': unknown field {id}*"},
        BadInput{"NameWithOpenBrace",
                 {"capture", "--name", "{seq", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name '{seq': '{' without '}'"},
        BadInput{"NameWithControlByte",
                 {"capture", "--name", "a\n{seq}", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name *: a name may not contain control characters"},
        BadInput{"NameRepeatsAcrossImages",
                 {"capture", "-c", "2", "--name", "{reader}.png", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name '{reader}.png': it gives several images the same name*"},
        BadInput{"NameRepeatsAcrossReaders",
                 {"capture", "--name", "shot-{time}.png", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name 'shot-{time}.png': it gives several images the same name*"},
        // {seq} counts per reader: without {reader} two readers' images meet at one name,
        // whatever else the pattern holds.
        BadInput{"NameWithoutReaderSeqExt",
                 {"capture", "-c", "3", "--name", "{seq}.{ext}", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name '{seq}.{ext}': it gives images of two readers the same name*"},
        BadInput{"NameWithoutReaderSeqTwice",
                 {"capture", "--name", "{seq}{seq}", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name '{seq}{seq}': it gives images of two readers the same name*"},
        BadInput{"NameWithoutReaderNonAscii",
                 {"capture", "--name", "\xc3\xa9{seq}", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name *: it gives images of two readers the same name*"},
        BadInput{"NameWithoutReaderExtTwice",
                 {"capture", "--name", "{seq}.{ext}.{ext}", "-o", "@OUT"},
                 nullptr,
                 2,
                 "invalid --name '{seq}.{ext}.{ext}': it gives images of two readers the same "
                 "name*"},
        BadInput{"StdoutWithSeveralImages",
                 {"capture", "-o", "-", "-c", "2"},
                 nullptr,
                 2,
                 "--out - writes one image to standard output: it needs --count 1*"},
        BadInput{"StdoutWithSeconds",
                 {"capture", "-o", "-", "--seconds", "3"},
                 nullptr,
                 2,
                 "--out - writes one image to standard output*"},
        BadInput{"StdoutWithJson",
                 {"capture", "-o", "-", "--json"},
                 nullptr,
                 2,
                 "--out - and --json both want standard output"},
        BadInput{
            "HelpOnNoCommand", {"help", "lst"}, nullptr, 2, "no help on 'lst': not a command*"},
        BadInput{"OutFolderUnderAFile",
                 {"capture", "--out", "@FILE/sub"},
                 "images",
                 1,
                 "cannot create output folder */plain-file/sub: Not a directory"},
        BadInput{"OutFolderIsAFile",
                 {"capture", "--out", "@FILE"},
                 "images",
                 1,
                 "cannot use output folder */plain-file: Not a directory"}),
    printName);

TEST(BxhostHelp, EveryCommandHasHelpInBothForms) {
    // The empty string stands for bxhost's general help. It adds no command to the arguments, and
    // the usage check below then requires just "Usage: bxhost " at the start.
    for (const char *command : {"", "list", "watch", "capture", "view", "check", "record"}) {
        std::vector<std::string> args;
        if (*command != '\0') {
            args.push_back(command);
        }
        args.push_back("--help");
        Result r = runBxhost(args);
        EXPECT_EQ(0, r.exitCode) << command;
        // Position 0, not merely found: the usage line has to be the first thing printed.
        EXPECT_EQ(0u, r.out.find("Usage: bxhost " + std::string(command))) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
        // `bxhost help COMMAND` and -h say the same.
        Result asked = runBxhost(*command != '\0' ? std::vector<std::string>{"help", command}
                                                  : std::vector<std::string>{"help"});
        EXPECT_EQ(0, asked.exitCode);
        EXPECT_EQ(r.out, asked.out) << command;
        // Relies on --help being the last argument, so that replacing it leaves the command in
        // place.
        args.back() = "-h";
        EXPECT_EQ(r.out, runBxhost(args).out) << command;
    }
    // The defaults are the build tree's own libraries, found from the executable's location.
    Result help = runBxhost({"--help"});
    // The paths are compared as text, so bxhost must print its defaults spelled as the build
    // passed them to this test.
    EXPECT_NE(std::string::npos, help.out.find("(default: " + kPlugin + ")")) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("(default: " + kSimulator + ")")) << help.out;
    // Each usage line names every option of its command (made from the same table).
    Result capture = runBxhost({"capture", "--help"});
    // Written out in full, so an option added to a command, or moved among the others, has to be
    // changed here as well. The fixed order is that of the help text.
    EXPECT_EQ(
        "Usage: bxhost capture [-c N] [-r ID] [-o DIR] [--name PATTERN] [--format FORMAT] "
        "[--seconds N] [--mode MODE] [--wait SECONDS] [--json] [OPTIONS]",
        lines(capture.out)[0]);
    EXPECT_EQ("Usage: bxhost list [-l] [--wait SECONDS] [--json] [OPTIONS]",
              lines(runBxhost({"list", "--help"}).out)[0]);
    EXPECT_EQ("Usage: bxhost view [--listen ADDR:PORT] [--token-file FILE] [--start] [OPTIONS]",
              lines(runBxhost({"view", "--help"}).out)[0]);
    EXPECT_EQ(
        "Usage: bxhost record DIR [-c N] [-r ID] [--seconds N] [--replace] [--mode MODE] "
        "[OPTIONS]",
        lines(runBxhost({"record", "--help"}).out)[0]);
}

TEST(BxhostHelp, TheManualTextDescribesEveryCommandAndNoLocalPath) {
    // With this variable set one --help has to carry a section for each command, and the default
    // library paths must be gone from it, since those hold for one build tree.
    Result r = runBxhost({"--help"}, {{"BXHOST_HELP_FOR_MANUAL", "1"}});
    EXPECT_EQ(0, r.exitCode);
    for (const char *command : {"list", "watch", "capture", "view", "check", "record"}) {
        EXPECT_NE(std::string::npos, r.out.find("\nCommand " + std::string(command) + ":\n"))
            << command;
    }
    EXPECT_NE(std::string::npos, r.out.find("--format FORMAT"));
    EXPECT_EQ(std::string::npos, r.out.find(kPlugin))
        << "the build tree's path is not for a manual";
    // The manual page built from it (groff escapes the dashes).
    const std::string manual = readFile(BXHOST_TEST_MANUAL);
    for (const char *text :
         {".TH BXHOST \"1\"", ".SH FILES", ".SH EXAMPLES", "\\-\\-format", "\\-\\-listen"}) {
        EXPECT_NE(std::string::npos, manual.find(text)) << text << " in\n" << manual;
    }
}

// The manual page renders without a troff warning however man formats it: piped (80 columns),
// in a narrow terminal, and with the packages' longer multiarch paths in it.
TEST(BxhostHelp, TheManualRendersWithoutWarnings) {
    const char *groff = "/usr/bin/groff";
    if (access(groff, X_OK) != 0) {
        GTEST_SKIP() << "no groff";
    }
    const std::string manual = readFile(BXHOST_TEST_MANUAL);
    // readFile returns an empty string for a missing page. groff would render an empty copy
    // without complaint, so this check keeps the test from passing on nothing.
    ASSERT_FALSE(manual.empty());
    TempFolder folder;
    const std::string packaged = folder.path() + "/packaged.1";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before groff opens it.
    std::ofstream(packaged) << replaced(manual, "lib/VirEredadUzez",
                                        "lib/x86_64-linux-gnu/VirEredadUzez");
    for (const std::string &page : {std::string(BXHOST_TEST_MANUAL), packaged}) {
        for (const char *width : {"80n", "60n", "50n"}) {
            // -ww turns on every warning, -z discards the rendered page, and the LL register sets
            // the line length. Warnings go to stderr and need not change groff's exit status,
            // which is why the status and the text of stderr are both checked.
            bxtest::ChildProcess render(
                groff, {"-man", "-Tutf8", "-ww", "-z", std::string("-rLL=") + width, page}, {});
            EXPECT_EQ(0, render.finish()) << page << " at " << width;
            EXPECT_EQ("", render.err()) << page << " at " << width;
        }
    }
}

// The option names of a help text: the dashed words left of each option line's description.
std::set<std::string> optionsInHelp(const std::string &help) {
    std::set<std::string> names;
    for (const std::string &line : lines(help)) {
        // Two layouts count as option lines: two blanks and a short option, or six blanks and a
        // long option that has no short form. rfind with position 0 means "starts with". Lines of
        // running text are passed over even if they mention an option.
        if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) {
            continue;
        }
        // Cuts the line at the first pair of blanks behind the first dash, where the description
        // column begins. "  -c, --count N  how many" becomes "  -c, --count N", so a dash in the
        // description cannot add a name.
        const std::string left = line.substr(0, line.find("  ", line.find('-')));
        size_t at = 0;
        // Each name runs from a dash to the next comma or blank. In "  -c, --count N" that gives
        // "-c" from 2 to 4 and "--count" from 6 to 13, after which no dash is left. When a name
        // reaches the end of the text, `end` is npos: substr clips the length and at_ has to be
        // set to the size by hand to end the loop.
        while ((at = left.find('-', at)) != std::string::npos) {
            size_t end = left.find_first_of(", ", at);
            names.insert(left.substr(at, end - at));
            at = end == std::string::npos ? left.size() : end;
        }
    }
    return names;
}

// What the bash completion offers for `words`, the last one being completed.
std::set<std::string> completions(const std::vector<std::string> &words) {
    // Does by hand what bash does on a Tab: it loads the completion file, which arrives as $0,
    // fills COMP_WORDS, calls _bxhost and prints what that left in COMPREPLY. The words are put
    // between single quotes and so must not contain one.
    std::string script = "source \"$0\"; COMP_WORDS=(";
    for (const std::string &word : words) {
        script += " '" + word + "'";
    }
    // COMP_CWORD is the index of the word being completed, here the last one, so `words` must hold
    // at least one entry. An empty last word asks for everything possible at that place.
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
              "; _bxhost; printf '%s\\n' \"${COMPREPLY[@]}\"";
    bxtest::ChildProcess shell("/bin/bash", {"-c", script, BXHOST_TEST_COMPLETION}, {});
    EXPECT_EQ(0, shell.finish()) << shell.err();
    std::set<std::string> offered;
    for (const std::string &line : lines(shell.out())) {
        // With an empty COMPREPLY printf still prints one newline. Dropping empty lines makes "no
        // offers" an empty set and not a set that holds "".
        if (!line.empty()) {
            offered.insert(line);
        }
    }
    return offered;
}

TEST(BxhostCompletion, OffersEveryOptionOfEachCommandAndNoOther) {
    for (const char *command : {"list", "watch", "capture", "view", "check", "record"}) {
        Result help = runBxhost({command, "--help"});
        // The help text is the reference and the completion is measured against it in both
        // directions, because the sets must be equal: an option missing from the completion fails,
        // and so does one that the command does not have.
        std::set<std::string> expected = optionsInHelp(help.out);
        ASSERT_FALSE(expected.empty()) << help.out;
        EXPECT_EQ(expected, completions({"bxhost", command, "-"})) << command;
    }
    EXPECT_EQ(
        (std::set<std::string>{"list", "watch", "capture", "view", "check", "record", "help"}),
        completions({"bxhost", ""}));
    EXPECT_EQ((std::set<std::string>{"png", "pgm", "raw"}),
              completions({"bxhost", "capture", "--format", ""}));
    EXPECT_EQ((std::set<std::string>{"capture"}), completions({"bxhost", "help", "ca"}));
}

// --- the capture pipeline, against the stand-in plug-in ----------------------------------------

TEST(BxhostFakeCapture, WritesExactlyTheImagesAskedForWithTheirResolution) {
    TempFolder folder;
    Result r = runBxhost(
        withFake({"capture", "--count", "25", "--out", folder.path() + "/new/deeper"}), fakeEnv());
    ASSERT_EQ(0, r.exitCode) << r.err;
    // Neither "new" nor "deeper" existed before, so capture has to create both levels.
    std::set<std::string> names = folder.entries("/new/deeper");
    EXPECT_TRUE(strayFiles(names).empty());
    ASSERT_EQ(25u, pngFiles(names).size());
    EXPECT_EQ(1u, names.count("Fake1-0001.png"));
    EXPECT_EQ(1u, names.count("Fake1-0025.png"));
    for (const std::string &name : names) {
        Png png = readPng(folder.path() + "/new/deeper/" + name);
        ASSERT_TRUE(png.ok) << name << ": " << png.error;
        EXPECT_EQ(8u, png.width);
        EXPECT_EQ(4u, png.height);
        EXPECT_EQ(8, png.bitDepth);
        EXPECT_EQ(PNG_COLOR_TYPE_GRAY, png.colorType);
        ASSERT_TRUE(png.hasPhys);
        EXPECT_EQ(PNG_RESOLUTION_METER, png.physUnit);
        EXPECT_EQ(1000, dpiOf(png.xPerMetre));
        EXPECT_EQ(1000, dpiOf(png.yPerMetre));
        ASSERT_EQ(32u, png.pixels.size());
        // The fake image is 8 by 4, so 32 bytes, and each pixel is its index times 7. Since
        // neighbouring pixels differ, a shifted, mirrored or wrongly strided image cannot pass as
        // it could with a flat one.
        for (size_t i = 0; i < png.pixels.size(); ++i) {
            ASSERT_EQ(static_cast<unsigned char>(i * 7), png.pixels[i]) << name << " pixel " << i;
        }
    }
    // Plain lines when stdout is not a terminal: one per file, then the summary.
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(26u, out.size()) << r.out;
    EXPECT_TRUE(matches(out[0], "Fake1 1/25 */new/deeper/Fake1-0001.png")) << out[0];
    EXPECT_TRUE(
        matches(out[25], "Fake1: 25 of 25 images in * s: */Fake1-0001.png .. */Fake1-0025.png"))
        << out[25];
}

TEST(BxhostFakeCapture, JsonLinesAreValidAndOrdered) {
    TempFolder folder;
    Result r = runBxhost(withFake({"capture", "--json", "--count", "3", "--out", folder.path()}),
                         fakeEnv());
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    std::vector<std::string> saved;
    std::string plugThread, captureThread;
    // The loop collects what arrives and checks each line by itself. The order is checked
    // afterwards: the plug event first, the summary last, and the saved paths in the sequence of
    // their numbers.
    for (const std::string &line : out) {
        ASSERT_TRUE(JsonChecker::isObject(line)) << line;
        std::string event = field(line, "event");
        if (event == "plugged") {
            plugThread = field(line, "thread");
        } else if (event == "image") {
            captureThread = field(line, "thread");
            EXPECT_EQ("8", field(line, "width"));
            EXPECT_EQ("1000", field(line, "horizontalDpi"));
        } else if (event == "saved") {
            saved.push_back(field(line, "path"));
        }
    }
    EXPECT_EQ("plugged", field(out.front(), "event"));
    EXPECT_EQ("summary", field(out.back(), "event"));
    EXPECT_EQ("true", field(out.back(), "complete"));
    EXPECT_EQ((std::vector<std::string>{folder.path() + "/Fake1-0001.png",
                                        folder.path() + "/Fake1-0002.png",
                                        folder.path() + "/Fake1-0003.png"}),
              saved);
    // Needed for the comparison after it: if no plugged event had come, plugThread would still be
    // empty, would differ from the image's thread and would let that check pass.
    EXPECT_FALSE(plugThread.empty());
    EXPECT_NE(plugThread, captureThread) << "plug and image callbacks come on different threads";
}

TEST(BxhostFakeCapture, JsonStaysValidForAnAwkwardFolderName) {
    TempFolder folder;
    // A quote, a backslash, a tab, a control byte and a byte that is not UTF-8.
    const std::string out = folder.path() + "/we\"ird\\ \t\x01\xff";
    Result r = runBxhost(withFake({"capture", "--json", "--count", "2", "--out", out}), fakeEnv());
    ASSERT_EQ(0, r.exitCode) << r.err;
    int saved = 0;
    for (const std::string &line : lines(r.out)) {
        ASSERT_TRUE(JsonChecker::isObject(line)) << line;
        if (field(line, "event") == "saved") {
            ++saved;
            EXPECT_NE(std::string::npos, line.find("we\\\"ird\\\\ \\t\\u0001\\ufffd")) << line;
        }
    }
    EXPECT_EQ(2, saved);
    EXPECT_EQ(2u, pngFiles(folder.entries("/we\"ird\\ \t\x01\xff")).size());
}

// --- option forms and output control, against the stand-in plug-in -----------------------------

struct OutputCase {
    const char *name;
    std::vector<std::string> args;  // "@OUT" stands for the output folder
    std::set<std::string> files;    // exactly what the folder holds afterwards
    bool silent;                    // nothing on stdout (-q)
};

void PrintTo(const OutputCase &c, std::ostream *out) {
    *out << c.name;
}

class BxhostOutputTest : public testing::TestWithParam<OutputCase> {};

TEST_P(BxhostOutputTest, WritesExactlyTheFilesNamed) {
    const OutputCase &c = GetParam();
    TempFolder folder;
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        args.push_back(replaced(arg, "@OUT", folder.path()));
    }
    // These cases run to success, so they get the fake libraries and its one reader. That single
    // reader is why exactly one summary line is expected later on.
    Result r = runBxhost(withFake(args), fakeEnv());
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // Compares the whole folder, so a temporary file left behind or an image too many fails just
    // as a missing one does.
    EXPECT_EQ(c.files, folder.entries());
    if (c.silent) {
        EXPECT_EQ("", r.out);
    } else {
        EXPECT_EQ(c.files.size() + 1, lines(r.out).size()) << "a line per file and the summary";
    }
}

const std::set<std::string> kThreePngs{"Fake1-0001.png", "Fake1-0002.png", "Fake1-0003.png"};

// The first rows spell one request in different ways and must end in the same three files; in
// "-qc3" the flag q is grouped with c, which takes the rest, 3, as its value. The later rows vary
// names and formats. A pattern of {seq}{seq} prints the number twice, so the second image is named
// 00020002.
INSTANTIATE_TEST_SUITE_P(
    Forms, BxhostOutputTest,
    testing::Values(
        OutputCase{"LongSpaced", {"capture", "--count", "3", "--out", "@OUT"}, kThreePngs, false},
        OutputCase{"LongEquals", {"capture", "--count=3", "--out=@OUT"}, kThreePngs, false},
        OutputCase{"ShortSpaced", {"capture", "-c", "3", "-o", "@OUT"}, kThreePngs, false},
        OutputCase{"ShortAttached", {"capture", "-c3", "-o@OUT"}, kThreePngs, false},
        OutputCase{"ShortGrouped", {"capture", "-qc3", "-o", "@OUT"}, kThreePngs, true},
        OutputCase{
            "QuietBeforeCommand", {"-q", "capture", "-c", "3", "-o", "@OUT"}, kThreePngs, true},
        // -q and -v: the last one counts.
        OutputCase{
            "VerboseThenQuiet", {"-v", "capture", "-c3", "-q", "-o", "@OUT"}, kThreePngs, true},
        OutputCase{"ReaderByShortOption",
                   {"capture", "-r", "Fake1", "-c", "3", "-o", "@OUT"},
                   kThreePngs,
                   false},
        OutputCase{"Pattern",
                   {"capture", "-c", "2", "--name", "shot_{seq}_{reader}.{ext}", "-o", "@OUT"},
                   {"shot_0001_Fake1.png", "shot_0002_Fake1.png"},
                   false},
        OutputCase{"Pgm",
                   {"capture", "-c", "2", "--format", "pgm", "-o", "@OUT"},
                   {"Fake1-0001.pgm", "Fake1-0002.pgm"},
                   false},
        // One image per reader: {reader} alone keeps the names apart.
        OutputCase{"RawWithoutSequence",
                   {"capture", "--format=raw", "--name", "{reader}.bin", "-o", "@OUT"},
                   {"Fake1.bin"},
                   false},
        // With --reader one reader alone is captured: {seq} alone keeps its images apart.
        OutputCase{"OneReaderSequenceOnly",
                   {"capture", "-r", "Fake1", "-c", "2", "--name", "{seq}{seq}", "-o", "@OUT"},
                   {"00010001", "00020002"},
                   false},
        OutputCase{"OneReaderFixedName",
                   {"capture", "-r", "Fake1", "--name", "finger.png", "-o", "@OUT"},
                   {"finger.png"},
                   false}),
    [](const testing::TestParamInfo<OutputCase> &info) { return std::string(info.param.name); });

// The stand-in plug-in's pixels: index times 7.
std::string fakePixels() {
    // The largest value is 31 * 7 = 217, so nothing wraps around in a byte. Values above 127 do
    // not fit a signed char, hence the detour through unsigned char, which yields the same bytes
    // on every platform.
    std::string pixels;
    for (int i = 0; i < 32; ++i) {
        pixels += static_cast<char>(static_cast<unsigned char>(i * 7));
    }
    return pixels;
}

// A pattern for matches, not a regular expression: the dot is a literal dot. It checks the shape
// and the range of leading digits, and seconds may reach 60 for a leap second. Impossible days
// such as the 39th are not told apart.
const char *kIsoTime =
    "20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9].[0-9][0-9][0-9]Z";

// Stores the same image in three formats and reads each back: raw is the bare pixels, PGM carries
// the reader, time and resolution as comment lines, and PNG carries them as text entries and its
// own resolution field.
TEST(BxhostFakeCapture, EachFormatHoldsThePixelsAndTheFacts) {
    TempFolder folder;
    for (const char *format : {"png", "pgm", "raw"}) {
        Result r =
            runBxhost(withFake({"capture", "--format", format, "--name",
                                "{time}-{seq}-{reader}.{ext}", "-o", folder.path() + "/" + format}),
                      fakeEnv());
        ASSERT_EQ(0, r.exitCode) << r.err;
        std::set<std::string> names = folder.entries("/" + std::string(format));
        // Without --count a capture takes one image per reader, so each format's folder holds
        // exactly one file, whose name is not known beforehand because of the time in it.
        ASSERT_EQ(1u, names.size()) << format;
        const std::string name = *names.begin();
        // {time}: the capture time, UTC, basic ISO 8601 (no ':' in a file name).
        EXPECT_TRUE(matches(name,
                            "20[0-9][0-9][01][0-9][0-3][0-9]T[0-9][0-9][0-9][0-9][0-9][0-9]."
                            "[0-9][0-9][0-9]Z-0001-Fake1." +
                                std::string(format)))
            << name;
        const std::string path = folder.path() + "/" + format + "/" + name;
        const std::string bytes = readFile(path);
        if (std::string(format) == "raw") {
            EXPECT_EQ(fakePixels(), bytes);
        } else if (std::string(format) == "pgm") {
            const std::string header = "P5\n# reader Fake1\n# time ";
            ASSERT_EQ(0u, bytes.find(header)) << bytes;
            // The time is the one part of the header that changes from run to run. The text is
            // therefore split around it: a fixed beginning, the time matched against a pattern,
            // and everything from its newline on compared exactly, pixels included.
            const size_t timeEnd = bytes.find('\n', header.size());
            EXPECT_TRUE(matches(bytes.substr(header.size(), timeEnd - header.size()), kIsoTime));
            EXPECT_EQ("\n# resolution 1000x1000 dpi\n8 4\n255\n" + fakePixels(),
                      bytes.substr(timeEnd));
        } else {
            Png png = readPng(path);
            ASSERT_TRUE(png.ok) << png.error;
            EXPECT_EQ(fakePixels(), std::string(png.pixels.begin(), png.pixels.end()));
            EXPECT_EQ("Fake1", png.texts["Reader"]);
            EXPECT_EQ("1000x1000 dpi", png.texts["Resolution"]);
            EXPECT_TRUE(matches(png.texts["Creation Time"], kIsoTime))
                << png.texts["Creation Time"];
            EXPECT_TRUE(matches(png.texts["Software"], "bxhost [0-9]*")) << png.texts["Software"];
            EXPECT_EQ(1000, dpiOf(png.xPerMetre));
        }
    }
}

struct StdoutCase {
    const char *name;
    std::vector<std::string> args;
    const char *format;
};

void PrintTo(const StdoutCase &c, std::ostream *out) {
    *out << c.name;
}

class BxhostStdoutTest : public testing::TestWithParam<StdoutCase> {};

TEST_P(BxhostStdoutTest, OneImageIsAllThatStandardOutputCarries) {
    TempFolder folder;
    Result r = runBxhost(withFake(GetParam().args), fakeEnv());
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(folder.entries().empty());
    if (std::string(GetParam().format) == "raw") {
        // Equality with the bare pixels leaves no room for a progress line on stdout, not even one
        // behind the image.
        EXPECT_EQ(fakePixels(), r.out);
    } else {
        const std::string path = folder.path() + "/image.png";
        // readPng takes a path, so the bytes from stdout are stored first, in binary. The file has
        // to be closed before it is read, or its last part could still be in the buffer.
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, file);
        std::fwrite(r.out.data(), 1, r.out.size(), file);
        std::fclose(file);
        Png png = readPng(path);
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(fakePixels(), std::string(png.pixels.begin(), png.pixels.end()));
        EXPECT_EQ("Fake1", png.texts["Reader"]);
    }
    // The lines for people went to stderr.
    EXPECT_TRUE(matches(r.err, "Fake1 1/1 (standard output)\nFake1: 1 of 1 images in * s\n"))
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BxhostStdoutTest,
    testing::Values(StdoutCase{"Png", {"capture", "-o", "-"}, "png"},
                    StdoutCase{"RawOfNamedReader",
                               {"capture", "--out=-", "-r", "Fake1", "-c", "1", "--format", "raw"},
                               "raw"}),
    [](const testing::TestParamInfo<StdoutCase> &info) { return std::string(info.param.name); });

TEST(BxhostFakeCapture, AReaderIdNeverNamesAnotherFolder) {
    TempFolder folder;
    const std::string out = folder.path() + "/out";
    // {reader} comes first in the pattern, the place where an id's leading characters would have
    // the greatest effect on the path. The second check looks one level higher: nothing but "out"
    // may have appeared beside the output folder.
    Result r = runBxhost(withFake({"capture", "-c", "2", "--name", "{reader}.{seq}", "-o", out}),
                         fakeEnv("odd-id"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ((std::set<std::string>{"____Fa_ke_1.0001", "____Fa_ke_1.0002"}),
              folder.entries("/out"));
    EXPECT_EQ(std::set<std::string>{"out"}, folder.entries());
}

// A file that a capture must leave as it is; returns its path.
std::string notAnImage(const std::string &path) {
    // The stream ends with this statement, so the text is in the file before the caller starts
    // bxhost.
    std::ofstream(path) << "not an image";
    return path;
}

// A name that is taken is never written over, whoever took it: the image fails with the
// reason and what to do, capture exits 1, and the file there keeps its bytes. (A numbered
// name is not taken: capture numbers after the files there, see BxhostSecondCapture.)
TEST(BxhostFakeCapture, AFileOfTheSameNameIsNeverReplaced) {
    TempFolder folder;
    const std::string taken = notAnImage(folder.path() + "/Fake1.png");
    Result r =
        runBxhost(withFake({"capture", "--name", "{reader}.png", "-o", folder.path()}), fakeEnv());
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(matches(r.err, "*bxhost: cannot write " + taken +
                                   ": a file of that name exists already (not replaced)*"))
        << r.err;
    EXPECT_TRUE(matches(r.err, "*move it away*--out*{seq}*")) << "says what to do: " << r.err;
    EXPECT_EQ("not an image", readFile(taken));
    // strayFiles goes by name, so Fake1.png with its text content is not counted. What this looks
    // for is a temporary file of the refused image.
    EXPECT_TRUE(strayFiles(folder.entries()).empty());
    EXPECT_FALSE(matches(r.out, "*" + taken + "*"))
        << "the refused image is not counted: " << r.out;
}

// A second capture into a folder goes on from the highest number its name pattern gave there,
// per reader, as a camera does: nothing is replaced and nothing fails. Files of other names,
// readers or numbers that the pattern would never write (Fake1-7.png) change nothing.
struct SecondCaptureCase {
    // The files in `there` are created by the test and each holds its own name as content.
    // `written` lists just the additions, because the test forms the expected folder from both
    // lists.
    const char *name;
    std::vector<std::string> there;  // files in the folder before
    std::vector<std::string> args;   // capture's own, besides -o
    std::set<std::string> written;   // the files the capture adds
};

void PrintTo(const SecondCaptureCase &c, std::ostream *out) {
    *out << c.name;
}

class BxhostSecondCapture : public testing::TestWithParam<SecondCaptureCase> {};

TEST_P(BxhostSecondCapture, NumbersAfterTheFilesThereAndReplacesNone) {
    const SecondCaptureCase &c = GetParam();
    TempFolder folder;
    for (const std::string &name : c.there) {
        std::ofstream file(folder.path() + "/" + name);
        file << "there before: " << name;
    }
    std::vector<std::string> args = {"capture", "-q", "-o", folder.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = runBxhost(withFake(args), fakeEnv());
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::set<std::string> expected(c.there.begin(), c.there.end());
    expected.insert(c.written.begin(), c.written.end());
    // Taken together with the loop after it this shows both halves of the rule: no name beyond the
    // expected ones was added, and each earlier file still has the content that names it, so none
    // was overwritten or renamed into another's place.
    EXPECT_EQ(expected, folder.entries());
    for (const std::string &name : c.there) {
        EXPECT_EQ("there before: " + name, readFile(folder.path() + "/" + name));
    }
}

// How the next number follows from the rows: a lone 0009 leads to 0010, since the highest number
// counts and not how many files there are. Four digits is the least width, so 12345 leads to
// 12346, while "Fake1-7.png" is no name the pattern would produce. With another extension, another
// reader or another pattern a file is ignored and counting starts at 0001.
INSTANTIATE_TEST_SUITE_P(
    Folders, BxhostSecondCapture,
    testing::Values(
        SecondCaptureCase{"AfterAFirstCapture",
                          {"Fake1-0001.png", "Fake1-0002.png"},
                          {"-c", "2"},
                          {"Fake1-0003.png", "Fake1-0004.png"}},
        SecondCaptureCase{"AfterTheHighestNotTheCount", {"Fake1-0009.png"}, {}, {"Fake1-0010.png"}},
        SecondCaptureCase{"PastFourDigits", {"Fake1-12345.png"}, {}, {"Fake1-12346.png"}},
        SecondCaptureCase{"OtherNamesCountForNothing",
                          {"Fake1-7.png", "Fake2-0005.png", "Fake1-0003.pgm", "notes.txt"},
                          {},
                          {"Fake1-0001.png"}},
        SecondCaptureCase{"ItsOwnPattern",
                          {"shot_0002_Fake1.png", "Fake1-0008.png"},
                          {"--name", "shot_{seq}_{reader}.{ext}"},
                          {"shot_0003_Fake1.png"}},
        SecondCaptureCase{"OneReaderNoReaderField",
                          {"00040004"},
                          {"-r", "Fake1", "--name", "{seq}{seq}"},
                          {"00050005"}}),
    [](const testing::TestParamInfo<SecondCaptureCase> &info) {
        return std::string(info.param.name);
    });

// A name without {seq} or {time} for the one reader named is refused before anything loads,
// with what to do, and the file there keeps its bytes.
TEST(BxhostFakeCapture, ATakenNameForTheReaderNamedIsRefusedAtOnce) {
    TempFolder folder;
    const std::string taken = notAnImage(folder.path() + "/finger.png");
    Result r =
        runBxhost(withFake({"capture", "-r", "Fake1", "--name", "finger.png", "-o", folder.path()}),
                  fakeEnv());
    EXPECT_EQ(1, r.exitCode) << r.err;
    // Compared as a whole, so this must be the sole message. With {reader} in the name the file
    // would be known only after a reader has appeared; here the full path is known from the
    // command line.
    EXPECT_EQ("bxhost: cannot write " + taken +
                  ": a file of that name exists already (not "
                  "replaced): move it away, capture into another folder (--out), or add {seq} to "
                  "--name to number the images after those there\n",
              r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("not an image", readFile(taken));
    EXPECT_EQ(std::set<std::string>{"finger.png"}, folder.entries());
}

// Fingerprints are personal: the images and the folders capture makes are its user's alone
// unless --mode shares them.
TEST(BxhostFakeCapture, TheImagesAreTheirUsersAloneUnlessShared) {
    struct Case {
        std::vector<std::string> mode;
        mode_t file, folder;
    };
    // The folder's mode follows from the file's: wherever a class may read, it also gets the
    // search bit it needs to enter. 0644 becomes 0755, 0660 becomes 0770 with nothing for others,
    // and the default 0600 becomes 0700.
    for (const Case &c : {Case{{}, 0600, 0700}, Case{{"--mode", "0644"}, 0644, 0755},
                          Case{{"--mode=0660"}, 0660, 0770}}) {
        SCOPED_TRACE(c.file);
        TempFolder folder;
        std::vector<std::string> args = {"capture", "-c", "2", "-o", folder.path() + "/a/b"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        Result r = runBxhost(withFake(args), fakeEnv());
        ASSERT_EQ(0, r.exitCode) << r.err;
        for (const char *made : {"/a", "/a/b"}) {
            struct stat status {};
            ASSERT_EQ(0, stat((folder.path() + made).c_str(), &status));
            // The mask removes the file type from st_mode and keeps the set-id and sticky bits, so
            // an unwanted one of those would show up too.
            EXPECT_EQ(c.folder, status.st_mode & 07777) << made;
        }
        const std::set<std::string> names = folder.entries("/a/b");
        ASSERT_EQ(2u, names.size());
        for (const std::string &name : names) {
            struct stat status {};
            ASSERT_EQ(0, stat((folder.path() + "/a/b/" + name).c_str(), &status));
            EXPECT_EQ(c.file, status.st_mode & 07777) << name;
        }
    }
}

TEST(BxhostFakeCapture, AModeThatLocksOutItsUserOrExecutesIsRefused) {
    // Each value breaks the rule in its own way: 0400 denies the owner writing, 0755 has execute
    // bits, 4600 and 01000 have bits beyond read, write and execute, "0o600" and "600x" are not
    // plain octal digits, and the last kind is no value at all.
    for (const char *mode : {"0400", "0755", "4600", "0o600", "600x", "", "01000"}) {
        TempFolder folder;
        Result r = runBxhost(withFake({"capture", "--mode", mode, "-o", folder.path()}), fakeEnv());
        EXPECT_EQ(2, r.exitCode) << mode << ": " << r.err;
        EXPECT_TRUE(matches(r.err, "bxhost: invalid --mode '*': expected an octal file mode*"))
            << r.err;
        EXPECT_TRUE(folder.entries().empty()) << mode;
    }
}

// Any name that fits in the folder is written (the temporary name is no longer than it can
// be); one that does not is refused with the file named.
TEST(BxhostFakeCapture, ANameThatFitsIsWrittenAndOneThatDoesNotIsNamed) {
    TempFolder folder;
    // 255 bytes is the longest file name Linux file systems usually allow, so a temporary name
    // made by appending to it would no longer fit. 248 lies close enough below for a suffix to
    // cross the limit as well. The name is length - 4 letters plus the four of ".png".
    for (size_t length : {248u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".png";
        Result r = runBxhost(
            withFake({"capture", "-r", "Fake1", "--name", name, "-o", folder.path()}), fakeEnv());
        EXPECT_EQ(0, r.exitCode) << length << ": " << r.err;
        EXPECT_EQ(1u, folder.entries().count(name)) << length;
    }
    // 252 letters and ".png" make 256, one byte too many. The full path is built first because the
    // message must show it; the command line gets the part behind the folder and its slash.
    const std::string tooLong = folder.path() + "/" + std::string(252, 'l') + ".png";
    Result r = runBxhost(withFake({"capture", "-r", "Fake1", "--name",
                                   tooLong.substr(folder.path().size() + 1), "-o", folder.path()}),
                         fakeEnv());
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(matches(r.err, "bxhost: cannot write " + tooLong + ": File name too long\n*"))
        << r.err;
    EXPECT_TRUE(strayFiles(folder.entries()).empty());
}

// The disk fills up during a capture: it ends at the first failure, with the cause and the
// file, and leaves only whole images.
TEST(BxhostFakeCapture, AFullDiskEndsTheCaptureWithTheCause) {
    TempFolder folder;
    char resolved[PATH_MAX];
    // The preloaded library is given the folder with its symbolic links resolved, since the
    // temporary directory may itself lie behind a link.
    ASSERT_NE(nullptr, realpath(folder.path().c_str(), resolved));
    std::map<std::string, std::string> env = fakeEnv();
    env.insert({{"LD_PRELOAD", BXHOST_TEST_FULL_DISK},
                {"BXTEST_FULL_DISK", resolved},
                {"BXTEST_FULL_DISK_WRITES", "5"}});
    // A limit of five writes lets five images through, so the sixth is the first to fail and the
    // one the message must name. The count of 1000 lies far beyond it: the exact comparison of
    // stderr would fail if capture went on and reported the following images too.
    Result r = runBxhost(withFake({"capture", "-c", "1000", "-q", "-o", folder.path()}), env);
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ(
        "bxhost: cannot write " + folder.path() + "/Fake1-0006.png: No space left on device\n",
        r.err);
    EXPECT_EQ(5u, pngFiles(folder.entries()).size());
    EXPECT_TRUE(strayFiles(folder.entries()).empty());
}

TEST(BxhostFakeCapture, SecondsAloneTakeWhatComesAndSucceed) {
    TempFolder folder;
    Result r = runBxhost(withFake({"capture", "--seconds", "0.3", "-o", folder.path()}), fakeEnv());
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    unsigned images = 0;
    char rest[16] = "";
    // Both conversions succeed only for "Fake1: N images" followed by more text. A summary of the
    // form "N of M images" stops at "of" and returns 1, which separates a capture without a target
    // from one that missed its count. %15s leaves room for the NUL in rest.
    ASSERT_EQ(2, std::sscanf(out.back().c_str(), "Fake1: %u images%15s", &images, rest))
        << out.back();
    // The number of images depends on the machine's speed, so the summary is compared with the
    // folder and not with a fixed number.
    EXPECT_EQ(images, pngFiles(folder.entries()).size());
    EXPECT_TRUE(strayFiles(folder.entries()).empty());
}

TEST(BxhostFakeCapture, SecondsEndingBeforeTheCountFail) {
    TempFolder folder;
    // A million images cannot be saved in 0.3 s, so the time is sure to run out first. The same
    // limit without --count is a success, as in the test before: a count turns ending early into a
    // failure.
    Result r = runBxhost(
        withFake({"capture", "--seconds", "0.3", "-c", "1000000", "-o", folder.path()}), fakeEnv());
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(matches(lines(r.out).back(), "Fake1: * of 1000000 images (time up)*")) << r.out;
}

TEST(BxhostFakeList, LongAndJsonShowTheReaderLibrarysOwnDevices) {
    const std::string longDevice(516, 'x');  // the whole item, with no NUL
    char *resolved = realpath(kFakeReader.c_str(), nullptr);
    ASSERT_NE(nullptr, resolved);
    const std::string library = resolved;
    // realpath allocates the result when its second argument is null, so it is copied into a
    // string and freed here, before the assertions that could leave the test.
    std::free(resolved);
    Result text = runBxhost(withFake({"list", "-l"}), fakeEnv());
    ASSERT_EQ(0, text.exitCode) << text.err;
    // The two lists come from different sources and need not agree in length: one id from the
    // plug-in stands beside two devices from the reader library. In the JSON form the extra keys
    // appear only with --long, which the plain call at the end confirms.
    EXPECT_EQ(
        "Readers, as the plug-in reported them:\n  Fake1\n"
        "Devices, as the reader library " +
            library + " lists them:\n  usb:fake-1\n  " + longDevice + "\n",
        text.out);
    Result json = runBxhost(withFake({"list", "--long", "--json"}), fakeEnv());
    ASSERT_EQ(0, json.exitCode) << json.err;
    EXPECT_EQ("{\"readers\":[{\"id\":\"Fake1\"}],\"readerLibrary\":" + ("\"" + library + "\"") +
                  ",\"devices\":[{\"device\":\"usb:fake-1\"},{\"device\":\"" + longDevice +
                  "\"}]}\n",
              json.out);
    Result plain = runBxhost(withFake({"list", "--json"}), fakeEnv());
    EXPECT_EQ("{\"readers\":[{\"id\":\"Fake1\"}]}\n", plain.out);
}

// --- a closed output: `bxhost watch | head -1` ---------------------------------------------------

struct PipeCase {
    const char *name;
    std::vector<std::string> args;  // "@OUT" stands for an output folder
    const char *firstLine;          // pattern
    int exitCode;  // capture ends early, so its images are not all saved: 1, but no message
};

void PrintTo(const PipeCase &c, std::ostream *out) {
    *out << c.name;
}

class BxhostClosedOutput : public testing::TestWithParam<PipeCase> {};

// In the script $0 is bxhost and "$@" its arguments. The status of a pipeline is that of its last
// command, head, so PIPESTATUS[0] is needed to obtain bxhost's own. head -1 leaves after one line,
// and bxhost's next write meets a closed pipe.
TEST_P(BxhostClosedOutput, EndsQuietlyAfterFinalizing) {
    // bash runs bxhost into head and exits with bxhost's own status.
    std::vector<std::string> args{"-c", "\"$0\" \"$@\" | head -1; exit ${PIPESTATUS[0]}", kBxhost,
                                  "-v"};
    TempFolder folder;
    for (const std::string &arg : withFake(GetParam().args)) {
        args.push_back(replaced(arg, "@OUT", folder.path()));
    }
    bxtest::ChildProcess shell("/bin/bash", args, fakeEnv(),
                               bxtest::scaled(std::chrono::seconds(120)));
    EXPECT_EQ(GetParam().exitCode, shell.finish()) << shell.err();
    std::vector<std::string> out = lines(shell.out());
    ASSERT_EQ(1u, out.size()) << shell.out();
    EXPECT_TRUE(matches(out[0], GetParam().firstLine)) << out[0];
    // Only -v's notes on stderr, ending with finalize's: no error, and the plug-in was finalized.
    std::vector<std::string> err = lines(shell.err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ("bxhost: finalize: CAP_OK (0)", err.back()) << shell.err();
    for (const std::string &line : err) {
        // A closed list of permitted notes: a message about the broken pipe matches none of them
        // and fails. A new kind of -v note has to be added here.
        EXPECT_TRUE(matches(line, "bxhost: reader library *") ||
                    matches(line, "bxhost: plug-in *") || matches(line, "bxhost: initialize: *") ||
                    matches(line, "bxhost: stopCapture(Fake1): *") ||
                    matches(line, "bxhost: finalize: *"))
            << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, BxhostClosedOutput,
    testing::Values(
        PipeCase{"WatchText", {"watch", "--start"}, "*Fake1  plugged", 0},
        // Nothing more to write after the first line: the closed pipe alone must end it.
        PipeCase{"WatchWithNothingMoreToSay", {"watch"}, "*Fake1  plugged", 0},
        PipeCase{"WatchJson", {"watch", "--start", "--json"}, "{*\"event\":\"plugged\"*", 0},
        PipeCase{
            "CaptureLines", {"capture", "-c", "1000000", "-o", "@OUT"}, "Fake1 1/1000000 *", 1}),
    [](const testing::TestParamInfo<PipeCase> &info) { return std::string(info.param.name); });

// The stand-in in a slow mode, for a bxhost that leaves without the call's return and so without
// joining the plug-in's threads, by design: ThreadSanitizer is told not to count them as leaks.
std::map<std::string, std::string> slowEnv(const std::string &mode) {
    std::map<std::string, std::string> env = fakeEnv(mode);
    env["BXHOST_ENDING_BOUND_MS"] = "750";  // the default, which the suite's own raises
    // An existing TSAN_OPTIONS is extended and not replaced, so settings of the surrounding run
    // stay in force: "a=1" becomes "a=1:report_thread_leaks=0". An empty value is treated like an
    // unset one to avoid a leading colon.
    const char *tsan = std::getenv("TSAN_OPTIONS");
    env["TSAN_OPTIONS"] =
        std::string(tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : "") +
        "report_thread_leaks=0";
    return env;
}

// A reader library slow to stop (an image trickling in, a helper that does not answer): watch
// ends by its time all the same, says which call it left, and keeps what it printed.
TEST(BxhostFakeWatch, TheTimeIsUpWhateverTheReaderLibraryDoes) {
    Result r = runBxhost(withFake({"watch", "--start", "--seconds", "0.5"}), slowEnv("slow-stop"));
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ(
        "bxhost: stopCapture(Fake1) has not returned 750 ms after the time was up: leaving "
        "without it\n",
        r.err);
    EXPECT_TRUE(matches(r.out, "*Fake1  plugged*")) << r.out;
    // The marker must be the very last output: the call was entered, and nothing was printed after
    // bxhost gave up on it.
    EXPECT_TRUE(matches(r.out, "*stopCapture under way\n")) << r.out;
}

// A monitor pass stuck in an enumeration that never ends keeps finalize waiting: list ends by
// its wait all the same, as a failure naming the call, never as an empty list.
TEST(BxhostFakeList, TheWaitHoldsWhateverTheReaderLibraryDoes) {
    Result r = runBxhost(withFake({"list", "--wait", "0.5"}), slowEnv("slow-finalize"));
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ(
        "bxhost: finalize has not returned 750 ms after the wait was up: leaving without it\n",
        r.err);
    EXPECT_TRUE(matches(r.out, "*finalize under way\n")) << r.out;
}

// Ctrl-C while a call into the plug-in does not return (a helper that never says hello, a stop
// that waits on a trickled image): bxhost ends within a second of it, as interrupted, naming the
// call it left.
struct SlowCall {
    const char *name;
    const char *fakeMode;
    std::vector<std::string> args;  // "@OUT" stands for the output folder
    // Must be a line that appears when the slow call has begun, or, for watch, when a capture is
    // running that the signal will cause it to stop. An interrupt sent earlier would test an
    // ordinary ending.
    const char *interruptAt;        // the line after which to interrupt
    const char *call;
};

void PrintTo(const SlowCall &c, std::ostream *out) {
    *out << c.name;
}

class BxhostSlowCall : public testing::TestWithParam<SlowCall> {};

TEST_P(BxhostSlowCall, ASignalEndsItWithinASecond) {
    const SlowCall &c = GetParam();
    TempFolder folder;
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        args.push_back(replaced(arg, "@OUT", folder.path()));
    }
    Child child(withFake(args), slowEnv(c.fakeMode));
    ASSERT_TRUE(child.waitForLine(c.interruptAt)) << child.output();
    child.signal(SIGINT);
    // 130 is the shell's convention for an end by signal, 128 + 2 for SIGINT. The pending call
    // does not change that status; it is reported on stderr alone.
    EXPECT_EQ(130, child.finish()) << child.err();
    EXPECT_TRUE(matches(child.err(), "*bxhost: " + std::string(c.call) +
                                         " has not returned within 750 ms of the interruption: "
                                         "leaving without it\n"))
        << child.err();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BxhostSlowCall,
    testing::Values(
        SlowCall{"InitializeOfList", "slow-init", {"list"}, "initialize under way", "initialize"},
        SlowCall{"StopOfCapture",
                 "slow-stop",
                 {"capture", "-c", "2", "-o", "@OUT"},
                 "stopCapture under way",
                 "stopCapture(Fake1)"},
        // watch stops a capture it has shown started only once interrupted.
        SlowCall{"StopOfWatch",
                 "slow-stop",
                 {"watch", "--start"},
                 "*Fake1  capture-started*",
                 "stopCapture(Fake1)"}),
    [](const testing::TestParamInfo<SlowCall> &info) { return std::string(info.param.name); });

TEST(BxhostFakeWatch, StartReportsEachImageBetweenFingerEvents) {
    Result r = runBxhost(withFake({"watch", "--start", "--json", "--seconds", "0.5"}), fakeEnv());
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::vector<std::string> events;
    for (const std::string &line : lines(r.out)) {
        ASSERT_TRUE(JsonChecker::isObject(line)) << line;
        EXPECT_EQ("Fake1", field(line, "reader"));
        events.push_back(field(line, "event"));
    }
    // Five is the least that shows the full pattern: plugged, capture-started and one triple of
    // finger-down, image and finger-up. The fixed indexes below depend on it.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ("plugged", events[0]);
    // The fake's capture thread calls back at once, before its startCapture has returned:
    // still, the start comes first, then finger-down, image, finger-up, again and again.
    EXPECT_EQ("capture-started", events[1]);
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "capture-started"));
    // The triples begin at index 2, so i - 2 gives the place within one: index 2 is finger-down, 3
    // image, 4 finger-up, and 5 starts the next. A lost or doubled event shifts the rest and fails
    // at its index.
    for (size_t i = 2; i < events.size(); ++i) {
        EXPECT_EQ((i - 2) % 3 == 0   ? "finger-down"
                  : (i - 2) % 3 == 1 ? "image"
                                     : "finger-up",
                  events[i])
            << i;
    }
    // Each image's triple is complete: the capture stops between images, not inside one.
    EXPECT_EQ("finger-up", events.back());
}

struct StopSignal {
    const char *name;
    int signal;
    // 128 plus the signal's number, as a shell reports it: 130 for SIGINT (2) and 143 for SIGTERM
    // (15).
    int exitCode;
};

void PrintTo(const StopSignal &s, std::ostream *out) {
    *out << s.name;
}

class BxhostInterrupt : public testing::TestWithParam<StopSignal> {};

TEST_P(BxhostInterrupt, MidCaptureStopsCleanlyAndLeavesOnlyWholeFiles) {
    TempFolder folder;
    Child child(withFake({"capture", "--count", "1000000", "--out", folder.path()}), fakeEnv());
    // Waiting for the third image places the signal in the middle of the work and also justifies
    // the check for at least three files. More may have been saved by the time the signal arrives,
    // so there is no upper bound.
    ASSERT_TRUE(child.waitForLine("Fake1 3/*")) << child.err();
    child.signal(GetParam().signal);
    EXPECT_EQ(GetParam().exitCode, child.finish()) << child.err();
    std::set<std::string> names = folder.entries();
    EXPECT_TRUE(strayFiles(names).empty());
    EXPECT_GE(pngFiles(names).size(), 3u);
    for (const std::string &name : pngFiles(names)) {
        EXPECT_TRUE(readPng(folder.path() + "/" + name).ok) << name;
    }
    // The summary still tells what was saved.
    EXPECT_TRUE(matches(child.out(), "*\nFake1: * of 1000000 images (stopped)*")) << child.out();
}

INSTANTIATE_TEST_SUITE_P(Signals, BxhostInterrupt,
                         testing::Values(StopSignal{"Sigint", SIGINT, 130},
                                         StopSignal{"Sigterm", SIGTERM, 143}),
                         [](const testing::TestParamInfo<StopSignal> &info) {
                             return info.param.name;
                         });

// --- end to end: the project's plug-in over the simulated reader library ------------------------

class BxhostEndToEnd : public testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so a build without the plug-in or the
    // simulator reports these tests as skipped and not as failed.
    void SetUp() override {
        if (!exists(kPlugin)) {
            GTEST_SKIP() << "plug-in not built: " << kPlugin;
        }
        if (!exists(kSimulator)) {
            GTEST_SKIP() << "simulated reader library not built: " << kSimulator;
        }
    }
    // The counterpart of withFake for the real plug-in over the simulator. It also lengthens the
    // wait, so a test about what happens without --wait must pass the two library options itself.
    std::vector<std::string> withProject(std::vector<std::string> args) {
        args.insert(args.end(), {"--reader-library", kSimulator, "--plugin", kPlugin});
        return amplyWaiting(args);
    }

    // bxhost gives up on readers that have not appeared within --wait (2 s for list, 6 s for
    // capture); a test that expects readers gives them far longer, unless it sets its own.
    static std::vector<std::string> amplyWaiting(std::vector<std::string> args) {
        // The command is recognised only as the first argument; behind a leading option such as -v
        // the arguments stay as they are. A caller's own limit is recognised by the separate word
        // "--wait".
        const bool waits = !args.empty() && (args[0] == "list" || args[0] == "capture");
        if (waits && std::find(args.begin(), args.end(), "--wait") == args.end()) {
            args.insert(args.end(), {"--wait", std::to_string(bxtest::hangBound().count())});
        }
        return args;
    }
};

// The variable holds the scenario itself, one instruction per line, so the tests need no scenario
// files. It replaces the readers the simulator has by default.
std::map<std::string, std::string> scenario(const std::string &text) {
    return {{"BXSIM_SCENARIO_TEXT", text}};
}

// The scenario, with `device` unplugged right after its first image has reached bxhost: an
// unplug that follows an image on any machine, unlike one at a scenario time.
std::map<std::string, std::string> unpluggedAfterItsFirstImage(const std::string &text,
                                                               const std::string &device) {
    std::map<std::string, std::string> env = scenario(text);
    env["LD_PRELOAD"] = kUnplugAfterImage;
    // This takes the reader library's device name, such as "usb:a", and not the id the plug-in
    // gives the reader, such as "Upek1". The device must be one the scenario text declares.
    env["BXTEST_UNPLUG_AFTER_IMAGE"] = device;
    return env;
}

TEST_F(BxhostEndToEnd, ListWithTheDefaultLibrariesShowsTheDefaultReaders) {
    // No paths given: bxhost finds the build tree's simulator and plug-in next to itself.
    Result r = runBxhost(amplyWaiting({"list"}));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("Upek1\nUpek2\n", r.out);
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(BxhostEndToEnd, ListShowsTheFirstPassInOrderAndNothingLater) {
    // The reader plugged at 3 s is found by the monitor's second pass, long after list is done.
    Result r =
        runBxhost(withProject({"list"}),
                  scenario("reader usb:a\nreader usb:late plug 3s\nreader usb:b\nreader usb:c\n"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("Upek1\nUpek2\nUpek3\n", r.out);
}

// A scenario that cannot be read or parsed stops the session at initialize (-8), so a script
// notices: exit 1, and stderr names the scenario's fault and its line.
struct BadScenario {
    const char *name;
    std::map<std::string, std::string> env;
    const char *reported;  // a line of stderr matches this
};

TEST_F(BxhostEndToEnd, ABadScenarioFailsInitializeNamingTheFault) {
    for (const BadScenario &c : {
             BadScenario{"UnknownWord", scenario("reader usb:1 fingr 2s"),
                         "bxsim: BXSIM_SCENARIO_TEXT: line 1: unknown reader option 'fingr'*"},
             BadScenario{"MissingFile",
                         {{"BXSIM_SCENARIO", "/nonexistent/scenario.txt"}},
                         "bxsim: cannot read scenario file /nonexistent/scenario.txt: "
                         "No such file or directory*"},
         }) {
        SCOPED_TRACE(c.name);
        Result r = runBxhost(withProject({"list"}), c.env);
        EXPECT_EQ(1, r.exitCode) << r.err;
        EXPECT_EQ("", r.out);
        const std::vector<std::string> err = lines(r.err);
        // Any line may match, because stderr carries the simulator's message about the scenario as
        // well as bxhost's about initialize. Each is looked for separately and their order is left
        // open.
        EXPECT_TRUE(std::any_of(err.begin(), err.end(), [&](const std::string &line) {
            return matches(line, c.reported);
        })) << r.err;
        EXPECT_TRUE(std::any_of(err.begin(), err.end(), [](const std::string &line) {
            return matches(line, "*initialize failed*(-8)*");
        })) << r.err;
    }
}

TEST_F(BxhostEndToEnd, ListWithNoReaderPrintsNothing) {
    // The explicit --wait keeps amplyWaiting from adding its far longer one, which this test would
    // have to sit through. For list the absence of readers is a result and exits 0, whereas
    // capture fails without a reader.
    Result r = runBxhost(withProject({"list", "--wait", "0.3"}), scenario("finger off\n"));
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", r.out);
}

TEST_F(BxhostEndToEnd, CaptureWritesDecodablePngsOfTheSimulatorsDefaultFormat) {
    TempFolder folder;
    Result r = runBxhost(withProject({"capture", "--count", "2", "--out", folder.path()}));
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::set<std::string> names = folder.entries();
    EXPECT_TRUE(strayFiles(names).empty());
    // --count holds for each reader, so two readers and a count of 2 make four files, numbered
    // separately.
    EXPECT_EQ((std::vector<std::string>{"Upek1-0001.png", "Upek1-0002.png", "Upek2-0001.png",
                                        "Upek2-0002.png"}),
              pngFiles(names));
    for (const std::string &name : pngFiles(names)) {
        Png png = readPng(folder.path() + "/" + name);
        ASSERT_TRUE(png.ok) << name << ": " << png.error;
        EXPECT_EQ(256u, png.width);
        EXPECT_EQ(360u, png.height);
        EXPECT_EQ(PNG_COLOR_TYPE_GRAY, png.colorType);
        ASSERT_TRUE(png.hasPhys) << name;
        EXPECT_EQ(500, dpiOf(png.xPerMetre));
        EXPECT_EQ(500, dpiOf(png.yPerMetre));
    }
}

TEST_F(BxhostEndToEnd, CaptureKeepsEachReadersOwnSizeAndResolution) {
    TempFolder folder;
    Result r =
        runBxhost(withProject({"capture", "--count", "4", "--json", "--out", folder.path()}),
                  scenario("finger 30ms\nreader usb:a\nreader usb:b image 120 200 1000 800\n"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    // Two readers times four images. The four numbers behind "image" in the scenario are width,
    // height and the two resolutions; they all differ, so exchanging any two of them would be
    // noticed in the checks below.
    EXPECT_EQ(8u, pngFiles(folder.entries()).size());
    for (int i = 1; i <= 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "-%04d.png", i);
        Png a = readPng(folder.path() + "/Upek1" + name);
        Png b = readPng(folder.path() + "/Upek2" + name);
        ASSERT_TRUE(a.ok && b.ok) << name;
        EXPECT_EQ(std::make_pair(256u, 360u), std::make_pair(a.width, a.height));
        EXPECT_EQ(std::make_pair(120u, 200u), std::make_pair(b.width, b.height));
        EXPECT_EQ(1000, dpiOf(b.xPerMetre));
        EXPECT_EQ(800, dpiOf(b.yPerMetre));
    }
    std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    for (const std::string &line : out) {
        ASSERT_TRUE(JsonChecker::isObject(line)) << line;
    }
    EXPECT_EQ("true", field(out.back(), "complete"));
}

TEST_F(BxhostEndToEnd, CaptureFromOneReaderOnly) {
    TempFolder folder;
    Result r = runBxhost(
        withProject({"capture", "--reader", "Upek2", "--count", "2", "--out", folder.path()}),
        scenario("finger 30ms\nreader usb:a\nreader usb:b\n"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ((std::set<std::string>{"Upek2-0001.png", "Upek2-0002.png"}), folder.entries());
}

TEST_F(BxhostEndToEnd, CaptureFromAReaderThatIsUnpluggedFailsAndSaysSo) {
    TempFolder folder;
    // The monitor reports the unplug at its next pass.
    Result r = runBxhost(withProject({"capture", "--count", "1000", "--out", folder.path()}),
                         unpluggedAfterItsFirstImage("finger 100ms\nreader usb:a\n", "usb:a"));
    EXPECT_EQ(1, r.exitCode);
    unsigned saved = 0;
    char rest[32] = "";
    // %31[^$] takes everything left, blanks and newlines included, where %s would skip them.
    // Requiring the rest to be a single "\n" proves that the message ends there and that no second
    // one follows. The number read is then compared with the files, since how many were saved
    // before the unplug varies.
    ASSERT_EQ(
        2, std::sscanf(r.err.c_str(), "bxhost: Upek1 was unplugged after %u of 1000 images%31[^$]",
                       &saved, rest))
        << r.err;
    EXPECT_STREQ("\n", rest);
    EXPECT_EQ(saved, pngFiles(folder.entries()).size());
    EXPECT_TRUE(strayFiles(folder.entries()).empty());
}

// On a terminal (script(1) gives it one), watch without --start says once why only plugs come
// and how to see more; with --start, or into a pipe, it says nothing of the kind.
TEST_F(BxhostEndToEnd, WatchOnATerminalSaysOnceHowToStartCapture) {
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "script(1) is not installed";
    }
    const std::string hint = "run 'bxhost watch --start'";
    // Counts occurrences, because "once" is the point: a hint repeated for the second reader would
    // be as wrong as none. Hence two readers in the scenario.
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = text.find(hint); at != std::string::npos; at = text.find(hint, at + 1)) {
            ++n;
        }
        return n;
    };
    for (const bool start : {false, true}) {
        SCOPED_TRACE(start ? "--start" : "no --start");
        std::string command = "'" + kBxhost + "' watch --seconds 1.5 --reader-library '" +
                              kSimulator + "' --plugin '" + kPlugin + "'" +
                              (start ? " --start" : "");
        // script runs the command on a pseudo-terminal. Its -e passes on the command's exit
        // status, without which the check below would see script's own, -q drops its banner, and
        // the recording goes to /dev/null.
        bxtest::ChildProcess shell("/usr/bin/script", {"-qefc", command, "/dev/null"},
                                   scenario("reader usb:a\nreader usb:b\n"),
                                   bxtest::scaled(std::chrono::seconds(120)));
        EXPECT_EQ(0, shell.finish()) << shell.output();
        EXPECT_EQ(start ? 0u : 1u, count(shell.out())) << shell.out();
        EXPECT_TRUE(matches(shell.out(), "*Upek2  plugged*")) << shell.out();
    }
    Result piped = runBxhost(withProject({"watch", "--seconds", "1"}), scenario("reader usb:a\n"));
    EXPECT_EQ(0u, count(piped.out)) << piped.out;
}

TEST_F(BxhostEndToEnd, WatchJsonReportsTheScenariosPlugsAndImages) {
    Child child(withProject({"watch", "--start", "--json"}),
                unpluggedAfterItsFirstImage("finger 100ms\nreader usb:a\nreader usb:b\n", "usb:a"));
    // Runs until the first reader's unplug and an image of the second have been reported, then
    // is stopped by Ctrl-C.
    ASSERT_TRUE(child.waitForOutput([](const std::string &out) {
        // Two separate flags, since the two events may come in either order. Both are worked out
        // anew from the whole output at each call, so the predicate keeps no state between calls.
        bool unplugged = false, secondImaged = false;
        for (const std::string &line : lines(out)) {
            unplugged = unplugged ||
                        (field(line, "event") == "unplugged" && field(line, "reader") == "Upek1");
            secondImaged = secondImaged ||
                           (field(line, "event") == "image" && field(line, "reader") == "Upek2");
        }
        return unplugged && secondImaged;
    })) << child.err();
    child.signal(SIGINT);
    EXPECT_EQ(130, child.finish()) << child.err();
    std::vector<std::string> plugs;                         // plug events of every reader, in order
    std::map<std::string, std::vector<std::string>> story;  // per reader: plugs and first image
    std::map<std::string, std::string> lastEvent;
    std::map<std::string, std::string> imageThread;
    for (const std::string &line : lines(child.out())) {
        ASSERT_TRUE(JsonChecker::isObject(line)) << line;
        std::string event = field(line, "event");
        std::string reader = field(line, "reader");
        if (event == "plugged" || event == "unplugged") {
            plugs.push_back(event + " " + reader);
            story[reader].push_back(event);
        } else if (event == "image") {
            // The previous event is kept per reader: the readers' lines interleave freely, so the
            // line just before may belong to the other one.
            EXPECT_EQ("finger-down", lastEvent[reader]) << line;
            EXPECT_EQ("256", field(line, "width"));
            EXPECT_EQ("360", field(line, "height"));
            EXPECT_EQ("500", field(line, "horizontalDpi"));
            // Only the first image enters the story. How many follow depends on timing, and
            // leaving them out makes the story the same on each run. The same branch records the
            // capture thread against which later images are compared.
            if (imageThread.count(reader) == 0) {
                imageThread[reader] = field(line, "thread");
                story[reader].push_back(event);
            }
            EXPECT_EQ(imageThread[reader], field(line, "thread"))
                << "one capture thread per reader";
        } else if (event == "finger-up") {
            EXPECT_EQ("image", lastEvent[reader]) << line;
        } else if (event == "capture-started") {
            EXPECT_EQ("0", field(line, "result")) << line;
        }
        // Comes last in the loop, so that the checks above still see the event before this one.
        lastEvent[reader] = event;
    }
    // How the two readers' images interleave with each other is up to the machine; each
    // reader's own story and the order of the plug events are fixed.
    EXPECT_EQ((std::vector<std::string>{"plugged Upek1", "plugged Upek2", "unplugged Upek1"}),
              plugs);
    EXPECT_EQ((std::vector<std::string>{"plugged", "image", "unplugged"}), story["Upek1"]);
    EXPECT_EQ((std::vector<std::string>{"plugged", "image"}), story["Upek2"]);
    EXPECT_NE(imageThread["Upek1"], imageThread["Upek2"]);
}

TEST_F(BxhostEndToEnd, CtrlCMidCaptureExitsCleanly) {
    TempFolder folder;
    Child child(withProject({"capture", "--count", "1000", "--out", folder.path()}),
                scenario("finger 20ms\nreader usb:a\nreader usb:b\n"));
    // Either reader may be the first to reach five, and then the folder holds at least five files.
    // The other reader's share is not known, so no more than that is checked.
    ASSERT_TRUE(child.waitForLine("Upek[12] 5/1000 *")) << child.err();
    child.signal(SIGINT);
    EXPECT_EQ(130, child.finish()) << child.err();
    std::set<std::string> names = folder.entries();
    EXPECT_TRUE(strayFiles(names).empty());
    EXPECT_GE(pngFiles(names).size(), 5u);
    for (const std::string &name : pngFiles(names)) {
        EXPECT_TRUE(readPng(folder.path() + "/" + name).ok) << name;
    }
}

// A reader far faster than the disk: capture waits for its writer instead of piling images
// up, and every file it reports as saved is there, whole, when it exits. A count, not a time,
// so that a slow machine saves as many.
TEST_F(BxhostEndToEnd, AnInstantReaderLosesNoImageCountedAsSaved) {
    TempFolder folder;
    Result r = runBxhost(withProject({"capture", "--count", "40", "--out", folder.path()}),
                         scenario("instant on\nreader usb:a\n"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::set<std::string> reported;
    for (const std::string &line : lines(r.out)) {
        const size_t slash = line.find(folder.path() + "/");
        // Picks the lines about single files. "Upek1 1/40 <path>" starts with the id and a blank,
        // whereas the summary has a colon after the id and is passed over. What is kept is the
        // part behind the folder, which can be compared directly with the folder's entries.
        if (line.rfind("Upek1 ", 0) == 0 && slash != std::string::npos &&
            line.find(": ") == std::string::npos) {
            reported.insert(line.substr(slash + folder.path().size() + 1));
        }
    }
    std::set<std::string> names = folder.entries();
    EXPECT_TRUE(strayFiles(names).empty());
    ASSERT_EQ(40u, reported.size()) << r.out;
    EXPECT_EQ(reported, names);
    EXPECT_TRUE(matches(r.out, "*Upek1: 40 of 40 images in *")) << r.out;
    // The set is sorted and the numbers have a fixed width, so the last entry is image 40, the one
    // whose writing is closest to the exit of bxhost.
    EXPECT_TRUE(readPng(folder.path() + "/" + *reported.rbegin()).ok);
}

std::string resolvedPath(const std::string &path) {
    // Returns an empty string if the path does not exist, which then fails the comparison in the
    // calling test. The buffer comes from realpath's own allocation; free accepts null, so both
    // cases share one ending.
    char *resolved = realpath(path.c_str(), nullptr);
    std::string text = resolved != nullptr ? resolved : "";
    std::free(resolved);
    return text;
}

TEST_F(BxhostEndToEnd, VersionNamesBothLibrariesFilesAndSonames) {
    Result r = runBxhost({"--version"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(3u, out.size()) << r.out;
    EXPECT_TRUE(matches(out[0], "bxhost [0-9]*.[0-9]*.[0-9]*")) << out[0];
    EXPECT_EQ("reader library: " + resolvedPath(kSimulator) + " (SONAME libbsapi.so)", out[1]);
    EXPECT_EQ("plug-in: " + resolvedPath(kPlugin) + " (SONAME libVirEredadUzez.so, driver Upek)",
              out[2]);
}

TEST_F(BxhostEndToEnd, ReaderLibraryShortNamesAreBxhostsOwnLibraries) {
    // "simulator" and "fprint" name the libraries beside bxhost's default, never a search.
    char *simulator = realpath(kSimulator.c_str(), nullptr);
    ASSERT_NE(nullptr, simulator);
    Result named = runBxhost({"--reader-library", "simulator", "--version"});
    EXPECT_EQ(0, named.exitCode) << named.err;
    EXPECT_NE(std::string::npos,
              named.out.find("reader library: " + std::string(simulator) + " (SONAME libbsapi.so)"))
        << named.out;
    std::free(simulator);
    // Derives the expected place from the simulator's: ".../lib/simulator/libbsapi.so" is cut at
    // "/simulator/" and continued with "/fprint/libbsapi.so".
    const std::string fprint =
        kSimulator.substr(0, kSimulator.rfind("/simulator/")) + "/fprint/libbsapi.so";
    Result other = runBxhost({"--reader-library", "fprint", "--version"});
    // The fprint library may or may not have been built. Either way its path must be mentioned, in
    // the version lines on stdout or in the error on stderr, so both are searched together and no
    // exit code is checked. The comparison starts at "/lib/", which leaves out how the front of
    // the path is spelled.
    EXPECT_NE(std::string::npos, (other.out + other.err).find(fprint.substr(fprint.rfind("/lib/"))))
        << other.out << other.err;
    // Anything else is a path as given: ./simulator is a file in the current folder.
    Result path = runBxhost({"--reader-library", "./simulator", "--version"});
    EXPECT_EQ(3, path.exitCode);
    EXPECT_NE(std::string::npos, path.err.find("./simulator")) << path.err;
}

// bxhost's own reader library that is not there is named as not built (in a build tree) or not
// installed (beside an installed bxhost), with how to get it, never as the loader's bare "cannot
// open shared object file". A copy of bxhost in a tree of its own has neither library.
struct MissingOwnLibrary {
    const char *name;
    // Decides which advice is due: with the cache file the message speaks of building, without it
    // of installing.
    bool buildTree;       // the copy's tree has a CMakeCache.txt
    const char *library;  // --reader-library
    const char *message;  // "@TREE" stands for the copy's tree
};

void PrintTo(const MissingOwnLibrary &c, std::ostream *out) {
    *out << c.name;
}

class BxhostMissingOwnLibrary : public testing::TestWithParam<MissingOwnLibrary> {};

TEST_P(BxhostMissingOwnLibrary, SaysItWasNotBuiltOrInstalledAndHowToGetIt) {
    const MissingOwnLibrary &c = GetParam();
    TempFolder tree;
    // The copy goes into bin because bxhost looks for its libraries relative to its own location;
    // the messages expect them under lib beside it.
    ASSERT_EQ(0, mkdir((tree.path() + "/bin").c_str(), 0700));
    const std::string copy = tree.path() + "/bin/bxhost";
    {
        // The inner block closes both streams before the copy is started. Linux refuses to execute
        // a file that is still open for writing.
        std::ifstream from(kBxhost, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
    }
    // A file made by ofstream has no execute permission, so the copy needs this before it can run.
    ASSERT_EQ(0, chmod(copy.c_str(), 0700));
    if (c.buildTree) {
        std::ofstream(tree.path() + "/CMakeCache.txt") << "# a build tree\n";
    }
    // Started directly and not through runBxhost, which would run the binary in the build tree,
    // where the libraries do exist.
    bxtest::ChildProcess child(copy, {"--reader-library", c.library, "list"}, {},
                               bxtest::scaled(std::chrono::seconds(60)));
    EXPECT_EQ(3, child.finish());
    EXPECT_EQ("", child.out());
    const std::vector<std::string> err = lines(child.err());
    ASSERT_EQ(1u, err.size()) << child.err();
    EXPECT_TRUE(matches(err[0], replaced(c.message, "@TREE", tree.path()))) << err[0];
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BxhostMissingOwnLibrary,
    testing::Values(
        MissingOwnLibrary{"FprintInABuildTree", true, "fprint",
                          "bxhost: bxhost's fprint reader library was not built (there is no "
                          "@TREE/lib/fprint/libbsapi.so): build it with cmake --build @TREE; it "
                          "needs libfprint-2-dev, libgusb-dev, libglib2.0-dev and pkg-config *"},
        MissingOwnLibrary{"SimulatorInABuildTree", true, "simulator",
                          "bxhost: bxhost's simulator reader library was not built (there is no "
                          "@TREE/lib/simulator/libbsapi.so): build it with cmake --build @TREE"},
        MissingOwnLibrary{"FprintInstalled", false, "fprint",
                          "bxhost: bxhost's fprint reader library is not installed beside this "
                          "bxhost (there is no @TREE/*/fprint/libbsapi.so): install it from this "
                          "bxhost's build, or give --reader-library the path of one *; it needs "
                          "libfprint-2-dev*"},
        // A path is the loader's to judge: only bxhost's own names get the advice.
        MissingOwnLibrary{
            "APathAsGiven", true, "./no-such/fprint",
            "bxhost: cannot load reader library: ./no-such/fprint: cannot open shared "
            "object file*"}),
    [](const testing::TestParamInfo<MissingOwnLibrary> &info) {
        return std::string(info.param.name);
    });

TEST_F(BxhostEndToEnd, ListLongShowsThePluginsIdsAndTheLibrarysDevicesApart) {
    Result r = runBxhost(withProject({"list", "-l", "--json"}),
                         scenario("reader usb:left\nreader usb:right\n"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    // The ids are numbered by the plug-in, while the devices carry the names from the scenario, in
    // the scenario's order. The comparison covers the whole line, so a device name slipping into
    // the list of ids fails.
    EXPECT_EQ("{\"readers\":[{\"id\":\"Upek1\"},{\"id\":\"Upek2\"}],\"readerLibrary\":\"" +
                  resolvedPath(kSimulator) +
                  "\",\"devices\":[{\"device\":\"usb:left\"},{\"device\":\"usb:right\"}]}\n",
              r.out);
    // bxhost's own ABSInitialize nested inside the plug-in's: the plug-in still finalizes.
    Result verbose = runBxhost(withProject({"-v", "list", "--long"}), scenario("reader usb:one\n"));
    ASSERT_EQ(0, verbose.exitCode) << verbose.err;
    EXPECT_TRUE(matches(verbose.out, "Readers, *:\n  Upek1\nDevices, *:\n  usb:one\n"))
        << verbose.out;
    EXPECT_TRUE(matches(verbose.err, "*bxhost: finalize: CAP_OK (0)\n")) << verbose.err;
}

TEST_F(BxhostEndToEnd, SecondsWithNoReaderFail) {
    TempFolder folder;
    // The library options are written out because withProject would add a long --wait; here
    // --seconds alone has to limit the wait for a first reader, and the message repeats its value.
    Result r = runBxhost({"capture", "--seconds", "0.5", "-o", folder.path(), "--reader-library",
                          kSimulator, "--plugin", kPlugin},
                         {{"BXSIM_SCENARIO", "none"}});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("bxhost: no reader appeared within 0.5 s\n", r.err);
}

TEST_F(BxhostEndToEnd, UnknownReaderFailsOnceTheFirstEnumerationIsOver) {
    TempFolder folder;
    // No --wait: the first pass named the attached readers, and Upek7 is not among them.
    Result r = runBxhost({"capture", "-r", "Upek7", "-o", folder.path(), "--reader-library",
                          kSimulator, "--plugin", kPlugin});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("bxhost: reader Upek7 is not attached (attached: Upek1, Upek2)\n", r.err);
    EXPECT_TRUE(folder.entries().empty());
}

TEST_F(BxhostEndToEnd, UnknownReaderIsNamedWithTheAttachedOnes) {
    TempFolder folder;
    // The others are named only if the first pass reports them within the wait: give it ample.
    const std::string wait = std::to_string(bxtest::scaled(std::chrono::seconds(2)).count());
    Result r = runBxhost(
        withProject({"capture", "--reader", "Upek7", "--wait", wait, "--out", folder.path()}));
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(
        "bxhost: reader Upek7 did not appear within " + wait + " s (attached: Upek1, Upek2)\n",
        r.err);
    EXPECT_TRUE(folder.entries().empty());
}

}  // namespace
