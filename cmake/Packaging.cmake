# Installation (DEPLOYID_INSTALL) and packages (DEPLOYID_PACKAGE):
# `cmake --install` puts the tool, its man page, the library, header, CMake
# package and pkg-config file in place, and `cpack` (from a tree configured
# for /usr: the "package" preset) makes two .debs, deployid (tool, man page)
# and deployid-dev (library and the rest), and two .rpms, deployid and
# deployid-devel (PackagingRpm.cmake). They are lintian- and rpmlint-clean,
# reproducible and say the target's architecture.

set(DEPLOYID_PACKAGE_MAINTAINER "deployid maintainers <maintainers@deployid.invalid>"
  CACHE STRING "Maintainer (Packager) of the packages; set it before publishing them")
set(DEPLOYID_PACKAGE_HOMEPAGE "https://deployid.invalid/"
  CACHE STRING "Home page (Homepage, URL) of the packages; set it before publishing them")

# --- the time of the release: SOURCE_DATE_EPOCH, else the commit's time ------
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(DEPLOYID_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE DEPLOYID_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR DEPLOYID_SOURCE_DATE_EPOCH STREQUAL "")
    # Not a git checkout, or no git: the source tree's own time.
    file(TIMESTAMP "${PROJECT_SOURCE_DIR}/CMakeLists.txt" DEPLOYID_SOURCE_DATE_EPOCH "%s" UTC)
    message(STATUS "deployid: no commit time from git; release time from CMakeLists.txt")
  endif()
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH in place of the clock.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${DEPLOYID_SOURCE_DATE_EPOCH}")
string(TIMESTAMP DEPLOYID_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP DEPLOYID_RELEASE_YEAR "%Y" UTC)
string(TIMESTAMP DEPLOYID_RPM_CHANGELOG_DATE "%a %b %d %Y" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")

# --- documents: the man page and Debian's changelog, gzip -9n (no name, no
# time), and the copyright file in Debian's machine-readable format ----------
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license}")
set(DEPLOYID_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${license}" "Permission is hereby granted" start)
string(SUBSTRING "${license}" ${start} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(DEPLOYID_LICENSE_TEXT " ${license}")

set(doc_build_dir "${PROJECT_BINARY_DIR}/doc")
configure_file(cmake/debian/copyright.in "${doc_build_dir}/copyright" @ONLY)
configure_file(cmake/debian/changelog.in "${doc_build_dir}/changelog" @ONLY)
configure_file(man/deployid.1 "${doc_build_dir}/deployid.1" COPYONLY)
set(gzipped "${doc_build_dir}/changelog.gz" "${doc_build_dir}/deployid.1.gz")
add_custom_command(OUTPUT ${gzipped}
  COMMAND gzip -9nkf changelog deployid.1
  DEPENDS "${doc_build_dir}/changelog" "${doc_build_dir}/deployid.1"
  WORKING_DIRECTORY "${doc_build_dir}"
  COMMENT "Compressing the man page and changelog")
add_custom_target(deployid_docs ALL DEPENDS ${gzipped})

# --- where things go -----------------------------------------------------------
# The install rules are functions of their components and libdir, since the
# RPM packages (PackagingRpm.cmake) take the same files to other places.

# deployid_install_tool(COMPONENT [EXCLUDE_FROM_ALL]): the tool and its man page.
function(deployid_install_tool component)
  install(TARGETS deployid_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component} ${ARGN})
  install(FILES "${doc_build_dir}/deployid.1.gz"
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component} ${ARGN})
endfunction()

# deployid_install_dev(RUNTIME DEV LIBDIR [EXCLUDE_FROM_ALL]): the library (a
# shared one in RUNTIME), its headers, CMake package and pkg-config file (in
# DEV), with LIBDIR as the libdir.
function(deployid_install_dev runtime dev libdir)
  set(cmake_dir ${libdir}/cmake/deployid)
  set(pc_dir ${libdir}/pkgconfig)
  set(generated "${PROJECT_BINARY_DIR}/${dev}")
  install(TARGETS deployid_deploy EXPORT deployidTargets-${dev}
    ARCHIVE DESTINATION ${libdir} COMPONENT ${dev} ${ARGN}
    LIBRARY DESTINATION ${libdir} COMPONENT ${runtime} NAMELINK_COMPONENT ${dev} ${ARGN}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${DEPLOYID_PUBLIC_HEADERS}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deploy COMPONENT ${dev} ${ARGN})
  install(EXPORT deployidTargets-${dev} FILE deployidTargets.cmake NAMESPACE deployid::
    DESTINATION ${cmake_dir} COMPONENT ${dev} ${ARGN})
  configure_package_config_file(cmake/deployidConfig.cmake.in
    "${generated}/deployidConfig.cmake" INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file("${generated}/deployidConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
  install(FILES "${generated}/deployidConfig.cmake" "${generated}/deployidConfigVersion.cmake"
    DESTINATION ${cmake_dir} COMPONENT ${dev} ${ARGN})

  # The .pc file finds its prefix relative to itself, so it stays right under
  # DESTDIR staging and any CMAKE_INSTALL_PREFIX.
  file(RELATIVE_PATH DEPLOYID_PC_PREFIX_FROM_PCDIR /prefix/${pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" DEPLOYID_PC_PREFIX_FROM_PCDIR "${DEPLOYID_PC_PREFIX_FROM_PCDIR}")
  set(CMAKE_INSTALL_LIBDIR ${libdir})
  configure_file(cmake/deployid.pc.in "${generated}/deployid.pc" @ONLY)
  install(FILES "${generated}/deployid.pc" DESTINATION ${pc_dir} COMPONENT ${dev} ${ARGN})
endfunction()

# `cmake --install` and the .debs: Debian's multiarch libdir below /usr.
if(DEPLOYID_BUILD_TOOL)
  deployid_install_tool(runtime)
endif()
deployid_install_dev(runtime dev ${CMAKE_INSTALL_LIBDIR})
# The installed library carries debug information, so that the programs that
# link it can be debugged. Its compilation directory, the build tree, is
# named "." there, so that the bytes do not depend on it. Where stripping is
# asked for (cpack, so the .deb; cmake --install --strip), this copy of it
# loses that information, as Debian's static libraries do (dh_strip).
target_compile_options(deployid_deploy PRIVATE -g "-fdebug-prefix-map=${PROJECT_BINARY_DIR}=.")
if(NOT BUILD_SHARED_LIBS)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
      --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:deployid_deploy>\"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"deployid: stripping the static library failed\")
  endif()
endif()" COMPONENT dev)
endif()

# Each package carries the copyright file and changelog Debian asks for.
set(doc_components dev)
if(DEPLOYID_BUILD_TOOL)
  set(doc_components runtime dev)
endif()
foreach(component IN LISTS doc_components)
  set(package deployid)
  if(component STREQUAL "dev")
    set(package deployid-dev)
  endif()
  install(FILES "${doc_build_dir}/copyright" "${doc_build_dir}/changelog.gz"
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
if(DEPLOYID_BUILD_TOOL AND DEPLOYID_LINK_STATIC)
  install(FILES cmake/debian/deployid.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME deployid
    COMPONENT runtime)
endif()

# --- the packages ----------------------------------------------------------------
if(NOT DEPLOYID_PACKAGE)
  return()
endif()

# deployid_name_of_processor(VAR DEFAULT PROCESSOR=NAME...): sets VAR to the
# NAME that the table gives the target's processor, or to DEFAULT.
function(deployid_name_of_processor var default)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
  set(table ${ARGN})
  list(FILTER table INCLUDE REGEX "^${processor}=")
  set(name "${default}")
  if(table)
    string(REGEX REPLACE "^[^=]*=" "" name "${table}")
  endif()
  set(${var} "${name}" PARENT_SCOPE)
endfunction()

# Debian's name for the target's architecture; left to dpkg (the build
# machine's) only when building for the machine itself.
deployid_name_of_processor(deb_architecture ""
  x86_64=amd64 amd64=amd64 aarch64=arm64 arm64=arm64
  armv7l=armhf armv7-a=armhf arm=armhf i386=i386 i486=i386 i586=i386 i686=i386
  ppc64le=ppc64el s390x=s390x riscv64=riscv64 mips64el=mips64el loongarch64=loong64)
set(DEPLOYID_DEB_ARCHITECTURE "${deb_architecture}" CACHE STRING
  "Architecture field of the Debian packages (empty: dpkg's, the build machine's)")
if(CMAKE_CROSSCOMPILING AND DEPLOYID_DEB_ARCHITECTURE STREQUAL "")
  message(WARNING "deployid: no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; "
    "set DEPLOYID_DEB_ARCHITECTURE before building packages")
endif()

# deployid_built_using_glibc(VAR): sets VAR to "glibc (= <version>)" for the
# glibc of the libc.a that the compiler links statically: the one installed
# for this machine, or the one that Debian's cross libc was built from.
# Empty, with a note, where dpkg does not know the file.
function(deployid_built_using_glibc var)
  set(${var} "" PARENT_SCOPE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.a
    OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(libc "${libc}" REALPATH)
  execute_process(COMMAND dpkg-query -S "${libc}"
    OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(STATUS "deployid: dpkg knows no package of ${libc}; the .deb names no Built-Using")
    return()
  endif()
  string(REGEX REPLACE "[:,].*" "" owner "${owner}")
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version}), \${Built-Using}" "${owner}"
    OUTPUT_VARIABLE sources)
  string(REGEX MATCH "(^|, )glibc \\(= [^)]+\\)" glibc "${sources}")
  string(REGEX REPLACE "^, " "" glibc "${glibc}")
  set(${var} "${glibc}" PARENT_SCOPE)
endfunction()

set(CPACK_PACKAGE_NAME deployid)
set(CPACK_PACKAGE_VENDOR "The deployid authors")
set(CPACK_PACKAGE_CONTACT "${DEPLOYID_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${DEPLOYID_PACKAGE_HOMEPAGE}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake")
configure_file(cmake/CPackProjectConfig.cmake.in "${CPACK_PROJECT_CONFIG_FILE}" @ONLY)
# Debian packages of one CPack run share this summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print or get the deploy ID of this machine")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "deployid prints the firmware system UUID of the machine it runs on or, where"
  "that is missing, unreadable or blank, a random UUID that it creates once in a"
  "store below a directory given with -dir and prints from then on. Scripts and"
  "deployment agents use it to learn which machine they are on.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DEPLOYID_PACKAGE_MAINTAINER}")
if(NOT DEPLOYID_DEB_ARCHITECTURE STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${DEPLOYID_DEB_ARCHITECTURE}")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME deployid)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME deployid-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
string(JOIN "\n" CPACK_COMPONENT_DEV_DESCRIPTION
  "The getter that deployid uses, as a C++ library for C++17 programs that want"
  "the deploy ID without spawning the tool: static library, header, CMake"
  "package (deployid::deploy) and pkg-config file (deployid).")
if(NOT DEPLOYID_LINK_STATIC)
  # A dynamic executable needs the C and C++ runtimes of the system.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  # Debian's policy for static linking: the package names the glibc whose
  # code the tool carries. CPack has no field for it, so the Source field's
  # value brings the line along.
  deployid_built_using_glibc(built_using)
  if(built_using)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SOURCE "deployid\nBuilt-Using: ${built_using}")
  endif()
endif()
include(${PROJECT_SOURCE_DIR}/cmake/PackagingRpm.cmake)
include(CPack)

# The release archive of the tool for this target.
include(${PROJECT_SOURCE_DIR}/cmake/ReleaseArchive.cmake)
