# What a host needs to find the plug-in (CMake package config, pkg-config file) and the Debian
# packages `cpack -G DEB` makes, one per install component.
include(CMakePackageConfigHelpers)

set(bx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/VirEredadUzez)
configure_package_config_file(packaging/VirEredadUzezConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/VirEredadUzezConfig.cmake
  INSTALL_DESTINATION ${bx_cmake_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR BX_INSTALL_PKGLIBDIR)
# The contract only ever grows (new slots at the end), so any later version serves.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/VirEredadUzezConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/packaging/VirEredadUzezConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/VirEredadUzezConfigVersion.cmake
        DESTINATION ${bx_cmake_dir} COMPONENT dev)

# The .pc file names absolute paths, and `cmake --install --prefix` picks the prefix only at
# install time: so it is written then, from a template that has everything else filled in.
set(BX_PC_PREFIX "@BX_PC_PREFIX@")
configure_file(packaging/VirEredadUzez.pc.in ${CMAKE_BINARY_DIR}/packaging/VirEredadUzez.pc.in
               @ONLY)
install(CODE "
  set(BX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/packaging/VirEredadUzez.pc.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/VirEredadUzez.pc\"
    @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/VirEredadUzez.pc\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES
    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/VirEredadUzez.pc\")
  " COMPONENT dev)

# Every package carries the copyright file and the changelog, compressed as Debian wants
# (gzip -9, no name or time stamp, so that builds are reproducible).
file(STRINGS packaging/changelog bx_changelog_head LIMIT_COUNT 1)
if(NOT bx_changelog_head MATCHES "^vireredaduzez \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must open with version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                RESULT_VARIABLE bx_gzip_result)
if(NOT bx_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/changelog failed: ${bx_gzip_result}")
endif()

set(bx_package_plugin vireredaduzez-plugin)
set(bx_package_dev vireredaduzez-dev)
set(bx_package_simulator vireredaduzez-simulator)
set(bx_package_fprint vireredaduzez-fprint)
set(bx_package_bxhost bxhost)
# What the simulator and the libfprint package provide: "a libbsapi.so in its own folder".
set(bx_reader_virtual vireredaduzez-reader-library)

set(bx_components plugin dev simulator)
if(TARGET bsapi_fprint)
  list(APPEND bx_components fprint)
endif()
if(TARGET bxhost)
  list(APPEND bx_components bxhost)
endif()
foreach(component IN LISTS bx_components)
  install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${bx_package_${component}}
          COMPONENT ${component})
endforeach()

# A stripped install (cpack strips) also drops the compilers' .comment notes, as Debian's own
# packaging does: strip keeps them.
set(bx_elf_plugin ${BX_INSTALL_PKGLIBDIR}/libVirEredadUzez.so)
set(bx_elf_simulator ${BX_INSTALL_PKGLIBDIR}/simulator/libbsapi.so)
set(bx_elf_fprint ${BX_INSTALL_PKGLIBDIR}/fprint/libbsapi.so)
set(bx_elf_bxhost ${CMAKE_INSTALL_BINDIR}/bxhost)
foreach(component IN LISTS bx_components)
  if(DEFINED bx_elf_${component} AND CMAKE_OBJCOPY)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${bx_elf_${component}}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()" COMPONENT ${component})
  endif()
endforeach()

# Debian's manual pages are gzip-compressed (dh_compress does it for Debian's own packages);
# bxhost's page is installed by its own rules, before this.
if(TARGET bxhost)
  install(CODE "
    set(bx_page \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/bxhost.1\")
    if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${bx_page}\")
      execute_process(COMMAND gzip -9 -n -f \"\${bx_page}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT bxhost)
endif()

set(CPACK_PACKAGE_NAME vireredaduzez)
set(CPACK_PACKAGE_VENDOR "The VirEredadUzez developers")
set(CPACK_PACKAGE_CONTACT "VirEredadUzez developers <packages@vireredaduzez.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${bx_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ... and never without the tools that find them (cpack would only warn and succeed).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/require_packaging_tools.cmake)
# The plug-in's libbsapi.so: found here, so dpkg-shlibdeps does not warn; it adds no dependency
# for it (an unversioned SONAME has no shlibs entry), which the Recommends/Depends below state.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${BX_SIMULATOR_DIR})
# Directories as Debian has them (CPack's default would copy the build's umask).
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(bx_exact "(= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${bx_package_plugin})
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
# Any libbsapi.so serves, the vendor's too (which no package provides), hence no Depends.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_RECOMMENDS "${bx_package_simulator} | ${bx_reader_virtual}")
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "capture plug-in for fingerprint readers
A shared library that a fingerprint-recognition host loads with dlopen to
get images from USB fingerprint readers: it reports readers as they come
and go and captures from them on request. It reaches the readers through a
reader library named libbsapi.so, which the host loads first: the vendor's,
or one of the stand-ins packaged as vireredaduzez-simulator and
vireredaduzez-fprint.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${bx_package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${bx_package_plugin} ${bx_exact}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "capture plug-in for fingerprint readers - development files
The contract header of the VirEredadUzez capture plug-in (the driver class in
slot order, the callback types and the result codes), the simulated reader
library's control header, a CMake package configuration
(find_package(VirEredadUzez), target VirEredadUzez::capture) and a pkg-config
file that name the installed plug-in's path.")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME ${bx_package_simulator})
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_PROVIDES ${bx_reader_virtual})
set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION "simulated fingerprint reader library for VirEredadUzez
A libbsapi.so with scriptable virtual fingerprint readers that produce
synthetic fingerprints, for trying the VirEredadUzez capture plug-in without
hardware. It lives in a folder of its own, out of the loader's path: a host
loads it by its full path.")

set(CPACK_DEBIAN_FPRINT_PACKAGE_NAME ${bx_package_fprint})
set(CPACK_DEBIAN_FPRINT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FPRINT_PACKAGE_PROVIDES ${bx_reader_virtual})
set(CPACK_DEBIAN_FPRINT_DESCRIPTION "libfprint-backed fingerprint reader library for VirEredadUzez
A libbsapi.so that drives the USB fingerprint readers libfprint supports,
so that the VirEredadUzez capture plug-in captures from real readers. It
lives in a folder of its own, out of the loader's path: a host loads it by
its full path.")

set(CPACK_DEBIAN_BXHOST_PACKAGE_NAME ${bx_package_bxhost})
set(CPACK_DEBIAN_BXHOST_PACKAGE_SECTION utils)
# bxhost loads the simulator unless told another reader library, so that comes first.
set(CPACK_DEBIAN_BXHOST_PACKAGE_DEPENDS
    "${bx_package_plugin} ${bx_exact}, ${bx_package_simulator} ${bx_exact} | ${bx_reader_virtual}")
set(CPACK_DEBIAN_BXHOST_DESCRIPTION "reference host for the VirEredadUzez capture plug-in
Lists fingerprint readers, watches their plug and finger events and
captures fingerprint images to files through the VirEredadUzez capture
plug-in, with the simulated readers by default or real ones through the
libfprint reader library.")

include(CPack)
