# Installation (DEPLOYID_INSTALL) and packages (DEPLOYID_PACKAGE):
# `cmake --install` puts the tool, its man page, the library, headers, CMake
# package and pkg-config file in place, with the README, the licence and the
# glibc notice (components runtime, dev and doc), and `cpack` (from a tree
# configured for /usr: the "package" preset) makes two .debs, deployid (tool,
# man page) and deployid-dev (library and the rest), each with the files
# that Debian asks for (components deb_runtime and deb_dev, which a plain
# install leaves out), and two .rpms, deployid and deployid-devel
# (PackagingRpm.cmake). They are lintian- and rpmlint-clean, reproducible and
# say the target's architecture.

set(DEPLOYID_PACKAGE_MAINTAINER "deployid maintainers <maintainers@deployid.invalid>"
  CACHE STRING "Maintainer (Packager) of the packages; set it before publishing them")
set(DEPLOYID_PACKAGE_HOMEPAGE "https://deployid.invalid/"
  CACHE STRING "Home page (Homepage, URL) of the packages; set it before publishing them")

# Directories made by installing and packing are rwxr-xr-x whatever the
# builder's umask, so that the packages are the same bytes under any. CMake
# makes them with these permissions less the umask (0700 under umask 077),
# so each component also notes the directories on its paths that are still
# missing before its files go in, and sets those to 0755 afterwards
# (deployid_directory_modes); directories that were there stay as they were.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# deployid_directory_modes(begin|end COMPONENT [EXCLUDE_FROM_ALL]): the rule
# run before COMPONENT's first file (begin) or after its last (end); the
# directories are those of every component.
function(deployid_directory_modes phase component)
  set(dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_INCLUDEDIR}/deployid
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid-dev
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid-devel ${CMAKE_INSTALL_DATAROOTDIR}/licenses/deployid
    ${CMAKE_INSTALL_DATAROOTDIR}/licenses/deployid-devel ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)
  foreach(libdir IN ITEMS ${CMAKE_INSTALL_LIBDIR} ${DEPLOYID_RPM_LIBDIR})
    list(APPEND dirs ${libdir}/cmake/deployid ${libdir}/pkgconfig)
  endforeach()
  install(CODE "set(deployid_directory_phase ${phase})\nset(deployid_directories \"${dirs}\")"
    COMPONENT ${component} ${ARGN})
  install(SCRIPT cmake/directory_modes.cmake COMPONENT ${component} ${ARGN})
endfunction()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(DEPLOYID_RPM_LIBDIR lib64)
else()
  set(DEPLOYID_RPM_LIBDIR lib)
endif()
foreach(component runtime dev doc)
  deployid_directory_modes(begin ${component})
endforeach()

# --- the time of the release: SOURCE_DATE_EPOCH, else the commit's time, ---
# else the time that a source tarball carries ----------------------------------
# A checkout owned by another user is read all the same (safe.directory, for
# this one directory), so that its time does not fall back to the checkout's.
# Where git cannot read a checkout, the tool and library still build, but
# cpack and the release archive stop (DEPLOYID_RELEASE_TIME_ERROR): their
# bytes would depend on the checkout.
set(DEPLOYID_RELEASE_TIME_ERROR "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(DEPLOYID_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(git_status "not a git checkout")
  if(EXISTS "${PROJECT_SOURCE_DIR}/.git")
    find_program(DEPLOYID_GIT git)
    set(git_status "git is not installed (apt-get install git)")
    if(DEPLOYID_GIT)
      execute_process(
        COMMAND "${DEPLOYID_GIT}" -c "safe.directory=${PROJECT_SOURCE_DIR}" -C "${PROJECT_SOURCE_DIR}"
          log -1 --format=%ct
        OUTPUT_VARIABLE DEPLOYID_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_VARIABLE git_error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_status)
      if(NOT git_status EQUAL 0 OR NOT DEPLOYID_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        set(git_status "git failed: ${git_error}")
      endif()
    endif()
    if(NOT git_status EQUAL 0)
      set(DEPLOYID_RELEASE_TIME_ERROR "deployid: the release time of packages and archives is "
        "the commit's, but ${PROJECT_SOURCE_DIR} is a git checkout whose commit cannot be read: "
        "${git_status}. Set SOURCE_DATE_EPOCH to make them anyway.")
      string(JOIN "" DEPLOYID_RELEASE_TIME_ERROR ${DEPLOYID_RELEASE_TIME_ERROR})
      # A note, not a warning: a plain build needs no release time.
      message(STATUS "${DEPLOYID_RELEASE_TIME_ERROR}")
      # The same, quoted for CPackProjectConfig.cmake.
      string(REGEX REPLACE "([\\\"$])" "\\\\\\1" DEPLOYID_RELEASE_TIME_ERROR_QUOTED
        "${DEPLOYID_RELEASE_TIME_ERROR}")
    endif()
  endif()
  set(epoch_file "${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH")
  if(NOT git_status EQUAL 0 AND DEPLOYID_RELEASE_TIME_ERROR STREQUAL "" AND EXISTS "${epoch_file}")
    # Not a git checkout, but a source tarball (package_source), which
    # carries the release time.
    file(STRINGS "${epoch_file}" DEPLOYID_SOURCE_DATE_EPOCH LIMIT_COUNT 1)
    if(NOT DEPLOYID_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
      message(FATAL_ERROR "deployid: ${epoch_file} holds no release time (seconds since 1970)")
    endif()
    message(STATUS "deployid: not a git checkout; release time from the file SOURCE_DATE_EPOCH")
  elseif(NOT git_status EQUAL 0)
    # Not a git checkout: the source tree's own time.
    file(TIMESTAMP "${PROJECT_SOURCE_DIR}/CMakeLists.txt" DEPLOYID_SOURCE_DATE_EPOCH "%s" UTC)
    if(DEPLOYID_RELEASE_TIME_ERROR STREQUAL "")
      message(STATUS "deployid: not a git checkout; release time from CMakeLists.txt")
    endif()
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
include(${PROJECT_SOURCE_DIR}/cmake/InstallLibrary.cmake)

# deployid_install_tool(COMPONENT [EXCLUDE_FROM_ALL]): the tool and its man
# page. Where stripping is asked for, the tool also loses the sections that
# name the compilers (.comment) and the notes that nothing reads (.note), as
# Debian's dh_strip does.
function(deployid_install_tool component)
  install(TARGETS deployid_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component} ${ARGN})
  set(tool "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:deployid_tool>")
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(tool "\${CMAKE_INSTALL_PREFIX}/${tool}")
  endif()
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}${tool}\" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"deployid: stripping the tool failed\")
  endif()
endif()" COMPONENT ${component} ${ARGN})
  install(FILES "${doc_build_dir}/deployid.1.gz"
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component} ${ARGN})
endfunction()

# deployid_install_dev(RUNTIME DEV LIBDIR [EXCLUDE_FROM_ALL]): the library (a
# shared one in RUNTIME), its headers, CMake package and pkg-config file (in
# DEV), with LIBDIR as the libdir.
function(deployid_install_dev runtime dev libdir)
  deployid_install_library(${runtime} ${dev} ${libdir} ${ARGN})
  # The .pc file, written as it is installed (cmake/pc_file.cmake). A static
  # library needs the C++ runtime named, for programs linked by a C
  # compiler; a shared one names it itself.
  set(libs "Libs: -L\\\${libdir} -ldeployid")
  if(DEPLOYID_SHARED)
    string(APPEND libs "\nLibs.private: -lstdc++")
  else()
    string(APPEND libs " -Wl,--exclude-libs,libdeployid.a -lstdc++")
  endif()
  install(CODE "set(deployid_pc_template \"${PROJECT_SOURCE_DIR}/cmake/deployid.pc.in\")
set(deployid_pc_output \"${PROJECT_BINARY_DIR}/${dev}/deployid.pc\")
set(deployid_pc_libdir \"${libdir}\")
set(deployid_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(DEPLOYID_PC_VERSION \"${PROJECT_VERSION}\")
set(DEPLOYID_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
set(DEPLOYID_PC_LIBS \"${libs}\")" COMPONENT ${dev} ${ARGN})
  install(SCRIPT cmake/pc_file.cmake COMPONENT ${dev} ${ARGN})
endfunction()

# `cmake --install` and the .debs: Debian's multiarch libdir below /usr.
if(DEPLOYID_BUILD_TOOL)
  deployid_install_tool(runtime)
endif()
deployid_install_dev(runtime dev ${CMAKE_INSTALL_LIBDIR})
# The library's debug information names its compilation directory, the
# build tree, ".", so that the bytes do not depend on it.
target_compile_options(deployid_objects PRIVATE -g "-fdebug-prefix-map=${PROJECT_BINARY_DIR}=.")

# The documents of a plain install (the packages carry their own): the
# README with the tool, and the licence.
set(DEPLOYID_DOCS LICENSE)
if(DEPLOYID_BUILD_TOOL)
  list(APPEND DEPLOYID_DOCS README.md)
endif()
install(FILES ${DEPLOYID_DOCS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid COMPONENT doc)

# The packages are for the compiler's target, whatever machine or kernel
# builds them (a 32-bit userland on a 64-bit kernel, say): its processor as
# the compiler's triplet names it (x86_64-linux-gnu, arm-linux-gnueabihf,
# i686-redhat-linux), i686 for 32-bit x86 code (-m32), armhf for ARM with
# hardware floating point.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE deployid_target OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "-.*" "" deployid_target_cpu "${deployid_target}")
if(deployid_target_cpu STREQUAL "x86_64" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(deployid_target_cpu i686)
elseif(deployid_target_cpu MATCHES "^arm" AND deployid_target MATCHES "eabihf$")
  set(deployid_target_cpu armhf)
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

# The static tool holds glibc's code, so its packages and the release archive
# carry a notice: which glibc, its licence (LGPL-2.1 or later, with the
# text) and where its source is.
if(DEPLOYID_BUILD_TOOL AND DEPLOYID_LINK_STATIC)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -dM -E -include features.h -x c++ /dev/null
    OUTPUT_VARIABLE macros)
  string(REGEX MATCH "#define __GLIBC__ ([0-9]+)" _ "${macros}")
  set(DEPLOYID_GLIBC_VERSION "${CMAKE_MATCH_1}")
  string(REGEX MATCH "#define __GLIBC_MINOR__ ([0-9]+)" _ "${macros}")
  string(APPEND DEPLOYID_GLIBC_VERSION ".${CMAKE_MATCH_1}")
  set(DEPLOYID_GLIBC_BUILT_FOR "${deployid_target}")
  deployid_built_using_glibc(DEPLOYID_GLIBC_SOURCE)
  set(DEPLOYID_GLIBC_SOURCE_AT "upstream, https://ftp.gnu.org/gnu/glibc/glibc-${DEPLOYID_GLIBC_VERSION}.tar.xz")
  if(DEPLOYID_GLIBC_SOURCE MATCHES "^glibc \\(= (.+)\\)$")
    set(version "${CMAKE_MATCH_1}")
    set(DEPLOYID_GLIBC_VERSION "${DEPLOYID_GLIBC_VERSION} (Debian's ${version})")
    set(DEPLOYID_GLIBC_SOURCE_AT "Debian's source package glibc ${version}:\n`apt-get source glibc=${version}`, or\nhttps://snapshot.debian.org/package/glibc/${version}/\n(${DEPLOYID_GLIBC_SOURCE_AT})")
  endif()
  configure_file(cmake/glibc/notice.in "${doc_build_dir}/NOTICE.glibc.head" @ONLY)
  file(READ "${doc_build_dir}/NOTICE.glibc.head" notice)
  file(READ "${PROJECT_SOURCE_DIR}/cmake/glibc/LGPL-2.1" lgpl)
  file(WRITE "${doc_build_dir}/NOTICE.glibc.new" "${notice}${lgpl}")
  configure_file("${doc_build_dir}/NOTICE.glibc.new" "${doc_build_dir}/NOTICE.glibc" COPYONLY)
  set(DEPLOYID_GLIBC_NOTICE "${doc_build_dir}/NOTICE.glibc")
  install(FILES "${DEPLOYID_GLIBC_NOTICE}" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid COMPONENT doc)
endif()

foreach(component runtime dev doc)
  deployid_directory_modes(end ${component})
endforeach()

# --- the packages ----------------------------------------------------------------
if(NOT DEPLOYID_PACKAGE)
  return()
endif()

# deployid_name_of_target(VAR CPU=NAME...): sets VAR to the NAME that the
# table gives the compiler's target, or to nothing.
function(deployid_name_of_target var)
  set(table ${ARGN})
  list(FILTER table INCLUDE REGEX "^${deployid_target_cpu}=")
  set(name "")
  if(table)
    string(REGEX REPLACE "^[^=]*=" "" name "${table}")
  endif()
  set(${var} "${name}" PARENT_SCOPE)
endfunction()

deployid_name_of_target(deb_architecture
  x86_64=amd64 aarch64=arm64 armhf=armhf i386=i386 i486=i386 i586=i386 i686=i386
  powerpc64le=ppc64el ppc64le=ppc64el s390x=s390x riscv64=riscv64 mips64el=mips64el loongarch64=loong64)
set(DEPLOYID_DEB_ARCHITECTURE "${deb_architecture}" CACHE STRING
  "Architecture field of the Debian packages (default: the compiler's target)")
if(DEPLOYID_DEB_ARCHITECTURE STREQUAL "")
  message(WARNING "deployid: no Debian architecture known for the compiler's target ${deployid_target}; "
    "set DEPLOYID_DEB_ARCHITECTURE before building packages")
endif()

# The .debs: the tool (component runtime) and the library (dev) of a plain
# install, each packed with a component of Debian's files that a plain
# install leaves out (CPack's component groups, named as the packages'
# components): in both the copyright file and changelog that Debian asks
# for, and in deployid the README and the glibc notice, gzipped as Debian
# ships documents over 4 KB, and lintian's overrides for the static tool.
configure_file(README.md "${doc_build_dir}/README.md" COPYONLY)
set(deb_documents README.md)
if(DEPLOYID_GLIBC_NOTICE)
  list(APPEND deb_documents NOTICE.glibc)
endif()
list(TRANSFORM deb_documents APPEND .gz OUTPUT_VARIABLE deb_gzipped)
list(TRANSFORM deb_gzipped PREPEND "${doc_build_dir}/")
add_custom_command(OUTPUT ${deb_gzipped}
  COMMAND gzip -9nkf ${deb_documents}
  DEPENDS "${doc_build_dir}/README.md" ${DEPLOYID_GLIBC_NOTICE}
  WORKING_DIRECTORY "${doc_build_dir}"
  COMMENT "Compressing the documents of the .deb")
add_custom_target(deployid_deb_documents ALL DEPENDS ${deb_gzipped})
foreach(component deb_runtime deb_dev)
  deployid_directory_modes(begin ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES "${doc_build_dir}/copyright" "${doc_build_dir}/changelog.gz" ${deb_gzipped}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid COMPONENT deb_runtime EXCLUDE_FROM_ALL)
install(FILES "${doc_build_dir}/copyright" "${doc_build_dir}/changelog.gz"
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/deployid-dev COMPONENT deb_dev EXCLUDE_FROM_ALL)
if(DEPLOYID_LINK_STATIC)
  # A static PIE is, to the ELF header, a shared object, one that needs no
  # library at all, and not a static executable.
  set(DEPLOYID_LINTIAN_STATIC "deployid: statically-linked-binary")
  if(DEPLOYID_PIE)
    set(DEPLOYID_LINTIAN_STATIC "# A static PIE (the default, DEPLOYID_PIE) is, to the ELF header, a shared object,\n# one that needs no library at all.\ndeployid: shared-library-lacks-prerequisites")
  endif()
  configure_file(cmake/debian/deployid.lintian-overrides.in "${doc_build_dir}/deployid.lintian-overrides" @ONLY)
  install(FILES "${doc_build_dir}/deployid.lintian-overrides"
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME deployid
    COMPONENT deb_runtime EXCLUDE_FROM_ALL)
endif()
foreach(component deb_runtime deb_dev)
  deployid_directory_modes(end ${component} EXCLUDE_FROM_ALL)
endforeach()
set(CPACK_COMPONENT_RUNTIME_GROUP runtime)
set(CPACK_COMPONENT_DEB_RUNTIME_GROUP runtime)
set(CPACK_COMPONENT_DEV_GROUP dev)
set(CPACK_COMPONENT_DEB_DEV_GROUP dev)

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
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
# The same bytes under any umask: from CMake 3.19 on, the .deb's members
# packed again without the modes of cpack's own files. (CMake 3.18's cpack
# leaves those, 0600 under umask 077, in the ar header, which dpkg does not
# read.)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debian/deb_members.cmake")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime deb_runtime dev deb_dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DEPLOYID_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${DEPLOYID_DEB_ARCHITECTURE}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME deployid)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME deployid-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# One source package, deployid, makes both. CPack has no field for
# Multi-Arch, so the Source field's value brings the line along: the -dev
# packages of several architectures install side by side, since the files
# they share (headers, copyright, changelog) are the same bytes.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SOURCE deployid)
set(CPACK_DEBIAN_DEV_PACKAGE_SOURCE "deployid\nMulti-Arch: same")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
string(JOIN "\n" CPACK_COMPONENT_DEV_DESCRIPTION
  "The getter that deployid uses, as a library for programs that want the"
  "deploy ID without spawning the tool: a C interface, for any language, and"
  "one for C++17; static library, headers, CMake package (deployid::deploy)"
  "and pkg-config file (deployid).")
# Programs link the static library with -lstdc++ (the .pc file and the
# CMake package say so): the -dev package needs the C++ library's
# development files, those of the release that the compiler's headers are
# (libstdc++-12-dev on Debian 12), or any package that provides them.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dM -E -x c++ -include cstddef /dev/null
  OUTPUT_VARIABLE macros)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-dev")
if(macros MATCHES "#define _GLIBCXX_RELEASE ([0-9]+)")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-${CMAKE_MATCH_1}-dev | libstdc++-dev")
endif()
if(NOT DEPLOYID_LINK_STATIC)
  # A dynamic executable needs the C and C++ runtimes of the system.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  # Debian's policy for static linking: the package names the glibc whose
  # code the tool carries. CPack has no field for it, so the Source field's
  # value brings the line along.
  if(DEPLOYID_GLIBC_SOURCE)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SOURCE "deployid\nBuilt-Using: ${DEPLOYID_GLIBC_SOURCE}")
  endif()
endif()
include(${PROJECT_SOURCE_DIR}/cmake/PackagingRpm.cmake)

# The package_source target: the source tree as deployid-<version>.tar.gz,
# without git's files and the build trees, reproducible
# (cmake/source_tarball.cmake, which CPackProjectConfig.cmake names).
set(CPACK_SOURCE_GENERATOR External)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "deployid-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "/[.]git(/|$)" "^${PROJECT_SOURCE_DIR}/build[^/]*/" "^${PROJECT_BINARY_DIR}/")
include(CPack)

# The release archive of the tool for this target.
include(${PROJECT_SOURCE_DIR}/cmake/ReleaseArchive.cmake)
