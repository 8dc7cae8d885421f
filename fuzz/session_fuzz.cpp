// libFuzzer target of the session reader that the simulator's `replay` uses: an input is the
// text of a session.jsonl, then a NUL, then the bytes of the one image file every line's "file"
// names (PNG, PGM or anything). The reader must refuse or accept every input without a crash,
// a leak or a hang; what it accepts must keep the scenario's rules (readers and plug events
// within bounds, plugs and unplugs alternating, times increasing, one image list per plug). A
// broken rule aborts, so libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/image_file.h"
#include "simulator/session_file.h"

namespace {

[[noreturn]] void broken(const std::string &what) {
    std::fprintf(stderr, "session_fuzz: %s\n", what.c_str());
    std::abort();
}

void check(const std::vector<bxsim::ScenarioReader> &readers) {
    if (readers.size() > bxsim::kMaxScenarioReaders) {
        broken("too many readers");
    }
    size_t images = 0;
    for (const bxsim::ScenarioReader &reader : readers) {
        if (reader.device.empty() || reader.device.size() > BXSIM_MAX_DEVICE || !reader.replayed) {
            broken("bad device string or not a replay");
        }
        if (reader.events.empty() || reader.events.size() > bxsim::kMaxScenarioEvents) {
            broken("plug events out of bounds");
        }
        size_t plugs = 0;
        for (size_t i = 0; i < reader.events.size(); ++i) {
            if (reader.events[i].plug != (i % 2 == 0)) {
                broken("plug and unplug do not alternate");
            }
            if (i > 0 && reader.events[i].atMs <= reader.events[i - 1].atMs) {
                broken("plug events not in time order");
            }
            plugs += reader.events[i].plug ? 1 : 0;
        }
        if (reader.plugImages.size() != plugs) {
            broken("not one image list per plug");
        }
        for (const auto &list : reader.plugImages) {
            if (!list || list->cycle) {
                broken("a replay's list is missing or cycles");
            }
            for (const bxsim::FileImage &image : list->images) {
                if (image.width == 0 || image.height == 0 ||
                    image.width > bxsim::kMaxFileImageSide ||
                    image.height > bxsim::kMaxFileImageSide) {
                    broken("image size out of bounds");
                }
                ++images;
            }
        }
    }
    if (images > bxsim::kMaxSessionImages) {
        broken("too many images");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\0');
    const std::string_view text = input.substr(0, split);
    const std::string_view file =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    const bxsim::ImageProbe probe = [file](std::string &, bxsim::GreyImage &facts) {
        return bxsim::decodeGreyImage(reinterpret_cast<const unsigned char *>(file.data()),
                                      file.size(), facts);
    };
    std::vector<bxsim::ScenarioReader> readers;
    const std::string error = bxsim::parseSession(text, "/session", {}, probe, readers);
    if (error.empty()) {
        check(readers);
    } else if (error.rfind("/session/session.jsonl: ", 0) != 0 || !readers.empty()) {
        broken("a refusal that does not name the file, or changed the output: " + error);
    }
    return 0;
}
