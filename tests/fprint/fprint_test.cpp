// Behaviour of the libfprint reader library on the virtual image reader.
#include <cstring>
#include <cstdlib>

#include "fprint/fprint_fixture.h"

namespace bxtest {
namespace {

TEST_F(FprintTest, Explore) {
    const uint32_t connection = openReader();
    int w = atoi(getenv("W")), h = atoi(getenv("H"));
    GrabRun run;
    run.start(connection, 7);
    if (w > 0) {
        std::vector<unsigned char> px(size_t(w) * h, 128);
        if (w >= 16 && h>=16 && w<=5000 && h<=5000) px = ridgeImage(w, h, 3);
        ASSERT_TRUE(sensor_.sendImage(w, h, px));
    } else {
        ASSERT_TRUE(sensor_.send(w, h));
    }
    const auto pixels = ridgeImage(256, 360, 1);
    ASSERT_TRUE(sensor_.sendImage(256, 360, pixels));
    ASSERT_TRUE(run.waitDone());
    printf("status %d\n", run.status());
    for (uint32_t m : run.messages()) printf("msg %08x\n", m);
    if (run.image()) printf("%u x %u  %u %u\n", run.image()->width, run.image()->height, run.image()->horizontalResolution, run.image()->verticalResolution);
    printf("close %d\n", ABSClose(connection));
    printf("devices %zu\n", enumerate().size());
}

}  // namespace
}  // namespace bxtest
