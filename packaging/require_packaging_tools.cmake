# Run by cpack before it packs (CPACK_PRE_BUILD_SCRIPTS). A Debian package's library dependencies
# come from dpkg-shlibdeps, which cpack runs on the ELF files it finds with `file`; without either
# tool cpack only warns ("Using only user-provided dependencies") and still succeeds, making
# packages that lack their dependencies and break on any other machine. Refused here instead.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(bx_missing "")
foreach(bx_tool dpkg-shlibdeps file)
  find_program(bx_tool_path_${bx_tool} ${bx_tool})
  if(NOT bx_tool_path_${bx_tool})
    list(APPEND bx_missing ${bx_tool})
  endif()
endforeach()
if(bx_missing)
  list(JOIN bx_missing ", " bx_missing_text)
  message(FATAL_ERROR "cannot make Debian packages without ${bx_missing_text} (their library "
                      "dependencies would be missing): install them with "
                      "scripts/install-deps.sh packaging")
endif()
