// Finger: the key of a finger, its clamped format, its master built once, impressions on demand.
#include "simulator/fingerprint/fingerprint.h"

#include <algorithm>

#include "simulator/fingerprint/impression.h"
#include "simulator/fingerprint/master.h"
#include "simulator/fingerprint/random.h"

namespace bxfp {
namespace {

// Resolutions beyond real sensors' gain nothing; 0 (unknown) means the common 500.
uint32_t clampDpi(uint32_t dpi) {
    return dpi == 0 ? 500u : std::clamp(dpi, 100u, 5000u);
}

}  // namespace

Finger::Finger(uint64_t seed, uint32_t fingerIndex, const Format &format, Quality quality)
    : key_(mix64(seed ^ mix64(0x5f1d6a3c00000000ULL + fingerIndex))),
      format_{format.width, format.height, clampDpi(format.dpiX), clampDpi(format.dpiY)},
      quality_(quality),
      // The same finger whatever the sensor: the master depends on the key alone.
      master_(std::make_unique<const Master>(key_)) {}

Finger::~Finger() = default;

void Finger::impression(uint32_t n, unsigned char *out) const {
    if (format_.width == 0 || format_.height == 0) {
        return;
    }
    const uint64_t key = mix64(key_ ^ mix64(0xa24baed4963ee407ULL + n));
    const Touch touch = drawTouch(key, format_, quality_);
    renderImpression(*master_, format_, touch, key, out);
}

std::size_t Finger::bytes() const {
    return sizeof *this + master_->bytes();
}
Pattern Finger::pattern() const {
    return master_->pattern;
}
float Finger::ridgePeriodMm() const {
    return master_->periodMm;
}
const std::vector<Point> &Finger::cores() const {
    return master_->cores;
}
const std::vector<Point> &Finger::deltas() const {
    return master_->deltas;
}

}  // namespace bxfp
