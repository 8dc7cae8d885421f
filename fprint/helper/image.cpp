// Runs in the helper process.
// libfprint's errors mapped to statuses and its images copied into the caller's records.
#include "fprint/helper/image.h"

#include <cmath>
#include <cstring>

#include "fprint/helper/log.h"
#include "fprint/wire/records.h"
#include "fprint/wire/status.h"

namespace bxfprint {
namespace {

// Pixels per millimetre to dots per inch; libfprint reports 0 when it does not know.
uint32_t dotsPerInch(double ppmm) {
    // Written as a negation so that NaN, which fails every comparison, also gets the default.
    if (!(ppmm > 0.0) || !std::isfinite(ppmm)) {
        return 500;
    }
    const double dpi = std::round(ppmm * 25.4);
    // 20 pixels per millimetre gives 508. A value of 0.01 rounds to 0 and falls back to 500. The
    // upper limit keeps the conversion to an integer in range.
    return dpi >= 1.0 && dpi < 1e6 ? static_cast<uint32_t>(dpi) : 500;
}

}  // namespace

int32_t statusOf(const GError *error) {
    if (error == nullptr) {
        return kFailed;
    }
    // Error codes are unique only within their domain, so the domain is matched along with the
    // code here and before the switch below.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return kCancelled;
    }
    if (error->domain == FP_DEVICE_ERROR) {
        switch (error->code) {
            case FP_DEVICE_ERROR_REMOVED:
                return kRemoved;
            case FP_DEVICE_ERROR_TOO_HOT:
                return kTooHot;
            case FP_DEVICE_ERROR_BUSY:
                return kBusy;
            default:
                return kFailed;
        }
    }
    return kFailed;
}

int32_t makeImage(FpImage *image, AbsImage **out) {
    const guint width = fp_image_get_width(image);
    const guint height = fp_image_get_height(image);
    gsize length = 0;
    const guchar *pixels = fp_image_get_data(image, &length);
    // The width is widened before multiplying so the product is not computed in 32 bits. The exact
    // match means one byte per pixel without row padding, which lets the copy below take the whole
    // buffer at once. On any failure *out is left untouched.
    if (width < kMinImageSide || height < kMinImageSide || width > kMaxImageSide ||
        height > kMaxImageSide || pixels == nullptr ||
        length != static_cast<gsize>(width) * height) {
        debugLog("image of %ux%u (%zu bytes) refused", width, height, static_cast<size_t>(length));
        return kBadImage;
    }
    auto *record = static_cast<AbsImage *>(allocateRecord(ABS_IMAGE_HEADER_SIZE + length));
    if (record == nullptr) {
        return kNoMemory;
    }
    // libfprint gives a single density, so both axes get the same value.
    const uint32_t dpi = dotsPerInch(fp_image_get_ppmm(image));
    record->width = width;
    record->height = height;
    record->reserved = 0;
    record->horizontalResolution = dpi;
    record->verticalResolution = dpi;
    std::memcpy(reinterpret_cast<unsigned char *>(record) + ABS_IMAGE_HEADER_SIZE, pixels, length);
    *out = record;
    return kOk;
}

}  // namespace bxfprint
