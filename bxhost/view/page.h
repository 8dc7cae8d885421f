// The view's page (HTML, style sheet and script), built into bxhost from bxhost/view/page/.
#pragma once

#include <cstddef>

namespace bxhost::view {

struct PageResource {
    const char *path;         // as requested: "/", "/view.css", "/view.js"
    const char *contentType;  // with charset
    const unsigned char *data;
    size_t size;
};

// Generated at build time by embed.cmake.
extern const PageResource kPageResources[];
extern const size_t kPageResourceCount;

}  // namespace bxhost::view
