// Delivery latency: from bxsim_place_finger on the bench thread to the host's ImageCallback on
// the capture thread, split at the moment ABSGrab hands the image over; against the floor of a
// condition-variable wake between two threads, sampled alternately in the same run.
#include <chrono>
#include <thread>

#include "bench_support.h"

namespace bxbench {
namespace {

constexpr int kSamples = 2000;
constexpr int kFullImageSamples = 100;

void BM_DeliveryLatency(benchmark::State &state) {
    resetSimulator();
    // The simulator renders each image on the capture thread after the finger comes (tens of ns
    // a pixel), so the figure uses a 1 x 1 image; the reader's full format shows what rendering
    // adds.
    const bool fullImage = state.range(0) != 0;
    const int samples = fullImage ? kFullImageSamples : kSamples;
    if (fullImage) {
        bxsim_set_image_format(256, 360, 500, 500);
    } else {
        bxsim_set_image_format(1, 1, 500, 500);
    }
    const std::vector<std::string> devices = attachReaders("lat", 1);
    const char *device = devices[0].c_str();
    bx::BxCaptureUpek driver;
    std::vector<std::string> ids;
    if (!initializeAndWait(driver, 1, &ids) ||
        driver.startCapture(ids[0].c_str(), &HostProbe::status, &HostProbe::image, nullptr) !=
            CAP_OK) {
        state.SkipWithError("driver did not start capturing");
        driver.finalize();
        return;
    }
    stampGrabs(true);
    WakeFloor floor;
    std::vector<double> total, library, driverPart, floorUs;
    HostProbe &probe = HostProbe::instance();
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            if (bxsim_wait_grab_waiting(device, static_cast<uint32_t>(i + 1), 10000) != 0) {
                state.SkipWithError("the capture thread did not come back to its grab");
                break;
            }
            probe.arm();
            const int64_t placed = nowNs();
            bxsim_place_finger(device);
            HostProbe::Delivery delivery{};
            if (!probe.waitDelivered(&delivery)) {
                state.SkipWithError("no image came");
                break;
            }
            total.push_back(toUs(delivery.callbackNs - placed));
            library.push_back(toUs(delivery.grabReturnNs - placed));
            driverPart.push_back(toUs(delivery.callbackNs - delivery.grabReturnNs));
            floorUs.push_back(toUs(floor.sampleNs()));
        }
    }
    driver.stopCapture(ids[0].c_str());
    stampGrabs(false);
    driver.finalize();
    resetSimulator();
    setPercentiles(state, "delivery", total);
    setPercentiles(state, "library", library);
    setPercentiles(state, "driver", driverPart);
    setPercentiles(state, "wake_floor", floorUs);
    state.counters["p50_vs_floor"] = percentile(total, 0.5) / percentile(floorUs, 0.5);
    state.counters["samples"] = static_cast<double>(total.size());
    if (!fullImage) {
        keepSamples("delivery_us", total);
        keepSamples("delivery_library_us", library);
        keepSamples("delivery_driver_us", driverPart);
        keepSamples("wake_floor_us", floorUs);
    }
}

BENCHMARK(BM_DeliveryLatency)
    ->Name("DeliveryLatency")
    ->ArgName("full_image")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bxbench
