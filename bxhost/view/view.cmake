# `bxhost view`: its sources, the page built into the binary, and libmicrohttpd (Debian's
# libmicrohttpd-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BX_MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd>=0.9.75)

set(bxhost_view_page
  ${CMAKE_CURRENT_SOURCE_DIR}/view/page/index.html
  ${CMAKE_CURRENT_SOURCE_DIR}/view/page/view.css
  ${CMAKE_CURRENT_SOURCE_DIR}/view/page/view.js
  ${CMAKE_CURRENT_SOURCE_DIR}/view/page/favicon.svg)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/view_page.cpp
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/view/page
          -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/view_page.cpp
          -P ${CMAKE_CURRENT_SOURCE_DIR}/view/embed.cmake
  DEPENDS ${bxhost_view_page} ${CMAKE_CURRENT_SOURCE_DIR}/view/embed.cmake
  COMMENT "Building the view's page into bxhost"
  VERBATIM)

target_sources(bxhost PRIVATE
  view/command.cpp
  view/control.cpp
  view/hub.cpp
  view/origin.cpp
  view/server.cpp
  view/token.cpp
  view/tsan_suppressions.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/view_page.cpp)
target_link_libraries(bxhost PRIVATE PkgConfig::BX_MICROHTTPD)
