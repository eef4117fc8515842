# RPM packages, named and laid out as Fedora does: deployid (the tool, its man
# page and licence) and deployid-devel (header, static library, CMake package
# and pkg-config file, with Provides: deployid-static) in the RPM
# distributions' libdir, /usr/lib64 on 64-bit targets and /usr/lib on 32-bit
# ones. Their files are installed by components of their own, which a plain
# `cmake --install` leaves out, so that the .debs in the same tree keep
# Debian's multiarch libdir. Made by the same cpack run as the .debs, where
# rpmbuild is installed; reproducible like them (the macros below).
# Included by Packaging.cmake before CPack.

find_program(DEPLOYID_RPMBUILD rpmbuild)
if(NOT DEPLOYID_RPMBUILD)
  message(STATUS "deployid: no rpmbuild, so cpack makes .debs only (apt-get install rpm)")
  return()
endif()

# rpm's names for the target's architecture.
deployid_name_of_target(rpm_architecture
  x86_64=x86_64 aarch64=aarch64 armhf=armv7hl i386=i686 i486=i686 i586=i686 i686=i686
  powerpc64le=ppc64le ppc64le=ppc64le s390x=s390x riscv64=riscv64)
set(DEPLOYID_RPM_ARCHITECTURE "${rpm_architecture}" CACHE STRING
  "Architecture of the RPM packages (default: the compiler's target)")

# (DEPLOYID_RPM_LIBDIR, lib64 or lib, is set by Packaging.cmake.)
foreach(component rpm_runtime rpm_devel)
  deployid_directory_modes(begin ${component} EXCLUDE_FROM_ALL)
endforeach()
deployid_install_tool(rpm_runtime EXCLUDE_FROM_ALL)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid
  COMPONENT rpm_runtime EXCLUDE_FROM_ALL)
deployid_install_dev(rpm_runtime rpm_devel ${DEPLOYID_RPM_LIBDIR} EXCLUDE_FROM_ALL)
# Its documentation: how to use the library from C, C++ and CMake.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid-devel
  COMPONENT rpm_devel EXCLUDE_FROM_ALL)
# Neither package needs the other, so each carries the licence.
foreach(component rpm_runtime rpm_devel)
  set(package deployid)
  if(component STREQUAL "rpm_devel")
    set(package deployid-devel)
  endif()
  set(licenses LICENSE)
  if(component STREQUAL "rpm_runtime" AND DEPLOYID_GLIBC_NOTICE)
    list(APPEND licenses "${DEPLOYID_GLIBC_NOTICE}")
  endif()
  install(FILES ${licenses} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  # Last: every file of the package gets the release time (rpm only lowers
  # later times, and LICENSE, README.md and the headers keep their checkout's).
  install(SCRIPT cmake/rpm/file_times.cmake COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_RPM_${upper}_PACKAGE_NAME ${package})
  set(CPACK_RPM_${upper}_USER_FILELIST "")
  foreach(file IN LISTS licenses)
    get_filename_component(name "${file}" NAME)
    list(APPEND CPACK_RPM_${upper}_USER_FILELIST "%license /usr/share/licenses/${package}/${name}")
  endforeach()
endforeach()

foreach(component rpm_runtime rpm_devel)
  deployid_directory_modes(end ${component} EXCLUDE_FROM_ALL)
endforeach()
configure_file(cmake/rpm/changelog.in "${doc_build_dir}/rpm-changelog" @ONLY)

# rpmlint's filters for the packages of this build (deployid.rpmlintrc in the
# build tree): those for the static tool, and for one that is not
# position-independent, only where it is built so (a dynamic tool is PIE
# where the compiler makes PIE by default, as Debian's and Fedora's do).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dM -E -x c++ /dev/null OUTPUT_VARIABLE macros)
set(DEPLOYID_RPMLINT_TOOL "")
if(DEPLOYID_LINK_STATIC)
  string(APPEND DEPLOYID_RPMLINT_TOOL [[
# deployid starts on every deploy step, and start-up is its whole cost: linked
# statically it skips the dynamic loader, whose relocation of the C++ runtime
# costs far more than the tool's own work (HACKING.md has the figures).
addFilter("deployid\.[^:]+: E: statically-linked-binary /usr/bin/deployid")
]])
endif()
if(NOT DEPLOYID_PIE AND (DEPLOYID_LINK_STATIC OR NOT macros MATCHES "#define __PIE__ "))
  string(APPEND DEPLOYID_RPMLINT_TOOL [[
# Not a position-independent executable: built so by choice
# (-DDEPLOYID_PIE=OFF), or where the toolchain links no static PIE; a static
# PIE relocates itself at every start (HACKING.md has what that costs).
addFilter("deployid\.[^:]+: W: position-independent-executable-suggested /usr/bin/deployid")
]])
endif()
configure_file(cmake/rpm/deployid.rpmlintrc.in "${PROJECT_BINARY_DIR}/deployid.rpmlintrc" @ONLY)

list(APPEND CPACK_GENERATOR RPM)
set(CPACK_RPM_COMPONENT_INSTALL ON)
# One rpmbuild input, whose main package is deployid and deployid-devel a
# subpackage of it, so that both name one source package, deployid. CPack
# writes a single input only in its mode for a single debuginfo package;
# there is none, since every file is stripped, and cpack says so in two
# warnings.
set(CPACK_RPM_DEBUGINFO_SINGLE_PACKAGE ON)
set(CPACK_RPM_MAIN_COMPONENT rpm_runtime)
# The directories rwxr-xr-x whatever the umask under which cpack ran (it
# makes some of them itself).
set(CPACK_RPM_DEFAULT_DIR_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_ARCHITECTURE "${DEPLOYID_RPM_ARCHITECTURE}")
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_URL "${DEPLOYID_PACKAGE_HOMEPAGE}")
set(CPACK_RPM_CHANGELOG_FILE "${doc_build_dir}/rpm-changelog")
set(CPACK_RPM_RPM_RUNTIME_PACKAGE_SUMMARY "Prints the deploy ID of this machine")
set(CPACK_RPM_RPM_DEVEL_PACKAGE_SUMMARY "Library that gets the deploy ID of this machine, for C and C++")
set(CPACK_RPM_RPM_RUNTIME_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_RPM_DEVEL_PACKAGE_GROUP "Development/Libraries")
set(CPACK_COMPONENT_RPM_RUNTIME_DESCRIPTION "${CPACK_COMPONENT_RUNTIME_DESCRIPTION}")
set(CPACK_COMPONENT_RPM_DEVEL_DESCRIPTION "${CPACK_COMPONENT_DEV_DESCRIPTION}")
set(CPACK_RPM_RPM_DEVEL_PACKAGE_PROVIDES "deployid-static = ${PROJECT_VERSION}-1")
# Its programs link -lstdc++ (Packaging.cmake says why).
set(CPACK_RPM_RPM_DEVEL_PACKAGE_REQUIRES "libstdc++-devel")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/licenses
  /usr/${DEPLOYID_RPM_LIBDIR}/cmake /usr/${DEPLOYID_RPM_LIBDIR}/pkgconfig)
# Reproducible: build time and file times from SOURCE_DATE_EPOCH, a fixed
# build host, no build-id links. The files stay as CPack installed them (and
# stripped them with the target's strip), as in the .debs: rpm's own
# post-install steps would strip with this machine's strip.
string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
  "%define use_source_date_epoch_as_buildtime 1"
  "%define clamp_mtime_to_source_date_epoch 1"
  "%define _buildhost reproducible"
  "%define _build_id_links none"
  "%define __os_install_post %{nil}"
  "%define packager ${DEPLOYID_PACKAGE_MAINTAINER}")
