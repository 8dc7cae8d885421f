// Orientation and frequency fields of a finger's ridges: a zero-pole model around the singular
// points plus the bend that makes ridges follow the fingertip, and a slowly varying period.
#pragma once

#include <cmath>
#include <vector>

#include "simulator/fingerprint/fingerprint.h"
#include "simulator/fingerprint/random.h"

namespace bxfp {

// All lengths in millimetres, in the finger's frame (x right, y towards the palm).
struct FlowField {
    std::vector<Point> cores;
    std::vector<Point> deltas;
    // Arch-like bend towards the fingertip, so that ridges far from the singular points follow
    // the finger's outline instead of running flat.
    float bendX = 0.0f;
    float bendHeight = 0.0f;
    float bendWidth = 1.0f;
    float bendTop = 0.0f;
    float bendBottom = 1.0f;
    // Slow wander of the flow, which no model of singular points gives: fingers of one class
    // differ in more than where their singular points sit.
    const ValueNoise *wander = nullptr;
    float wanderAmp = 0.0f;

    // Ridge direction, radians modulo pi.
    float angle(float x, float y) const {
        // Sherlock and Monro: each core turns the flow by +pi around it, each delta by -pi.
        float a = 0.0f;
        for (const Point &c : cores) {
            a += 0.5f * std::atan2(y - c.y, x - c.x);
        }
        for (const Point &d : deltas) {
            a -= 0.5f * std::atan2(y - d.y, x - d.x);
        }
        float u = (x - bendX) / bendWidth;
        float h = bendHeight * smoothstep01((bendBottom - y) / (bendBottom - bendTop));
        a += std::atan(h / bendWidth * u * std::exp(-0.5f * u * u));
        if (wander != nullptr) {
            a += wanderAmp * wander->at(x, y);
        }
        return a;
    }
};

// Ridge period over the finger: a mean, a little shorter towards the tip, and slow wander.
struct PeriodField {
    float mean;
    float tipSlope;  // relative change per millimetre towards the tip
    const ValueNoise *wander;
    float wanderAmp;

    float at(float x, float y) const {
        float p = mean * (1.0f + tipSlope * y + wanderAmp * wander->at(x, y));
        return std::clamp(p, mean * 0.85f, mean * 1.15f);
    }
};

}  // namespace bxfp
