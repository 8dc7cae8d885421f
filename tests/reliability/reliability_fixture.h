// A driver of its own on the simulated reader library behind the reader shim, checked by the
// model: after each test every reader is gone, the library is terminated, every connection
// closed, every list and image freed exactly once, and no rule of the model broken.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "answers.h"
#include "driver/capture_upek.h"
#include "model.h"
#include "reader_shim.h"
#include "simulator/bxsim.h"
#include "support/bounds.h"
#include "support/gate.h"
#include "support/simulator_checks.h"

namespace bxtest {

inline const std::chrono::seconds kBound = hangBound();  // a hang, not a slow machine
inline const uint32_t kBoundMs = hangBoundMs();          // the same, for the simulator's waits

// Everything the reader library handed out came back, and every call was balanced.
inline void expectLibraryBalanced() {
    expectSimulatorBalanced();
    EXPECT_EQ(shim::ownListsOutstanding(), 0u);
}

class ReliabilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bxsim_reset();
        shim::reset();
        model().reset();
        driver_ = std::make_unique<bx::BxCaptureUpek>();
    }

    void TearDown() override {
        model().setAction(nullptr);
        shim::setHook(nullptr);
        if (driver_->finalize() == 0) {
            model().sessionEnded();
        }
        if (ownsLibrary_) {
            // Readers registered by passes on the stopped driver go with an empty pass.
            bxsim_fail(BXSIM_CALL_ENUMERATE, 0, 0, 0);
            shim::overrideLists({}, 0);
            bxsim_detach_all();
            EXPECT_TRUE(driver_->runOnePass());
            ABSTerminate();
        }
        driver_.reset();
        expectLibraryBalanced();
        for (const std::string &violation : model().violations()) {
            ADD_FAILURE() << "model: " << violation;
        }
    }

    // The test starts the reader library itself and drives monitor passes with pass(). The
    // driver keeps the plug callback of its last initialize, so one empty initialize / finalize
    // cycle (no reader attached yet) gives the passes their callback.
    void ownLibrary() {
        ASSERT_EQ(bxsim_reader_count(nullptr), 0) << "call before attaching readers";
        ASSERT_EQ(driver().initialize(&Model::plug), 0);
        ASSERT_EQ(driver().finalize(), 0);
        ASSERT_EQ(ABSInitialize(), 0);
        ownsLibrary_ = true;
    }

    // One monitor pass on the stopped driver; the readers it removed are deleted when it returns.
    bool pass() {
        const bool enumerated = driver().runOnePass();
        model().passEnded();
        return enumerated;
    }

    int32_t start(const std::string &id) {
        model().startBegins(id);
        const int32_t result =
            driver().startCapture(id.c_str(), &Model::status, &Model::image, nullptr);
        model().startEnds(id, result);
        return result;
    }

    int32_t stop(const std::string &id) {
        const uint64_t began = model().stopBegins();
        const int32_t result = driver().stopCapture(id.c_str());
        model().stopEnds(id, began, result);
        return result;
    }

    // The calls a host may make from a capture thread's callback of reader `id`, the one with
    // number `choice` of kCallbackCalls, each checked against the answers it may give: its own
    // stop (-10; -4 once removed) and start (-11, -10, -4), and a stop or start of `other` (-10
    // when that reader's capture thread is itself stopping this one). Returns the answer.
    static constexpr uint64_t kCallbackCalls = 4;
    int32_t callFromCallback(uint64_t choice, const std::string &id, const std::string &other,
                             UnexpectedAnswers &unexpected) {
        int32_t result = 0;
        switch (choice % kCallbackCalls) {
            case 0:
                result = stop(id);
                unexpected.check("own stopCapture", id, result, {-10, -4});
                break;
            case 1:
                result = start(id);
                unexpected.check("own startCapture", id, result, {-11, -10, -4});
                break;
            case 2:
                result = stop(other);
                unexpected.check("stopCapture of another", other, result, {0, -4, -10, -12});
                break;
            default:
                result = start(other);
                unexpected.check("startCapture of another", other, result, {0, -4, -10, -11, -13});
                break;
        }
        return result;
    }

    // The id the last event 21 named.
    std::string lastPlugged() {
        std::vector<std::string> ids = model().liveIds();
        return ids.empty() ? std::string() : ids.back();
    }

    bool waitImages(uint64_t count) {
        return model().waitFor([count](const Model::Counts &c) { return c.images >= count; });
    }

    Model &model() { return Model::instance(); }
    bx::BxCaptureUpek &driver() { return *driver_; }

    std::unique_ptr<bx::BxCaptureUpek> driver_;
    bool ownsLibrary_ = false;
};

}  // namespace bxtest
