// One impression of a master on a sensor: placement, elastic distortion, contact, skin and grey.
#pragma once

#include <cstdint>

#include "simulator/fingerprint/fingerprint.h"
#include "simulator/fingerprint/master.h"

namespace bxfp {

// What varies from one touch to the next, drawn from the impression's key and the quality.
struct Touch {
    float shiftX, shiftY;  // millimetres, where the finger's frame origin lands from the centre
    float rotation;        // radians
    float twist;           // radians, elastic: the skin far from the contact centre turns...
    float pullX, pullY;    // ... and slides by this much (millimetres)
    float rigidRadius;     // millimetres around the contact centre that do not distort
    float softRadius;      // where the distortion is full
    float pressure;        // 0 (barely touching) .. 1 (pressed hard)
    float dryness;         // 0..1, broken and thin ridges
    float wetness;         // 0..1, merged ridges and filled valleys
    float contrast;        // 0..1, of ridges against the background
    float noise;           // grey levels, standard deviation of the sensor's grain
    bool partial;          // the finger rolled off to one side
    float cutAngle;
    float cutOffset;  // millimetres from the pad centre
};

Touch drawTouch(uint64_t key, const Format &format, Quality quality);

void renderImpression(const Master &master, const Format &format, const Touch &touch, uint64_t key,
                      unsigned char *out);

}  // namespace bxfp
