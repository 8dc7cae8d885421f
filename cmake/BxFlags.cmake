# Compiler flags shared by every target: warnings as errors, sanitizers, hardening.
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Checks the lock annotations of threads/mutex.h.
  add_compile_options(-Wthread-safety)
endif()

if(BX_CHECKS)
  add_compile_definitions(BX_CHECKS=1)
endif()

if(BX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(BX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT BX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Hardening for what ships inside a host process.
function(bx_hardened target)
  target_compile_options(${target} PRIVATE -fstack-protector-strong)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND BX_SANITIZE STREQUAL "")
    target_compile_options(${target} PRIVATE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endfunction()

# bx_exports_only(<target> <version script>): a shared library that exports only what its
# version script names (relinked when the script changes) and, in plain builds, links only with
# every symbol it uses defined; sanitizer runtimes live in the executable, so a sanitized build
# leaves theirs undefined.
function(bx_exports_only target script)
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  if(BX_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# For programs that call the plug-in through a declaration of their own, as every host does: the
# types differ by design, so UBSan's checks that a call matches the callee's own C++ type
# (function, vptr) do not apply to them.
function(bx_calls_through_foreign_declaration target)
  if(BX_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -fno-sanitize=function,vptr)
  elseif(BX_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()
