# The release archive: deployid-<version>-linux-<machine>.tar.gz, where
# <machine> is what `uname -m` prints on the compiler's target, as the
# packages take their architecture from it (not CMAKE_SYSTEM_PROCESSOR, the
# build machine's uname where it builds for itself, which a 32-bit userland
# on a 64-bit kernel, or setarch, makes another). It unpacks to one
# directory holding bin/deployid (stripped), share/man/man1/deployid.1.gz,
# LICENSE, the notice of the glibc in the tool (NOTICE.glibc) and README.md,
# and is byte-identical wherever one commit is built: names sorted, owner 0,
# every time the release time, gzip without name or time.
# `cmake --build <dir> --target deployid_archive` makes it in <dir>.
# Included by Packaging.cmake, which provides the documents and release time.

# A dynamic tool would need the C++ runtime of the system it lands on; a
# release time from the checkout would make the bytes depend on it.
set(why "")
if(NOT DEPLOYID_LINK_STATIC)
  set(why "deployid: the release archive holds the static tool; this tree links it dynamically")
elseif(NOT DEPLOYID_RELEASE_TIME_ERROR STREQUAL "")
  set(why "${DEPLOYID_RELEASE_TIME_ERROR}")
endif()
if(NOT why STREQUAL "")
  add_custom_target(deployid_archive
    COMMAND "${CMAKE_COMMAND}" -E echo "${why}"
    COMMAND "${CMAKE_COMMAND}" -E false VERBATIM)
  return()
endif()

deployid_name_of_target(machine
  x86_64=x86_64 aarch64=aarch64 armhf=armv7l i386=i686 i486=i686 i586=i686 i686=i686
  powerpc64le=ppc64le ppc64le=ppc64le s390x=s390x riscv64=riscv64)
if(machine STREQUAL "")
  set(machine "${deployid_target_cpu}")
endif()
set(DEPLOYID_ARCHIVE_NAME "deployid-${PROJECT_VERSION}-linux-${machine}")
set(archive "${PROJECT_BINARY_DIR}/${DEPLOYID_ARCHIVE_NAME}.tar.gz")
add_custom_command(OUTPUT "${archive}"
  COMMAND "${CMAKE_COMMAND}"
    -D "name=${DEPLOYID_ARCHIVE_NAME}"
    -D "output=${archive}"
    -D "stage=${PROJECT_BINARY_DIR}/archive"
    -D "tool=$<TARGET_FILE:deployid_tool>"
    -D "strip=${CMAKE_STRIP}"
    -D "man_page=${doc_build_dir}/deployid.1.gz"
    -D "docs=${PROJECT_SOURCE_DIR}/LICENSE;${DEPLOYID_GLIBC_NOTICE};${PROJECT_SOURCE_DIR}/README.md"
    -D "epoch=${DEPLOYID_SOURCE_DATE_EPOCH}"
    -P "${PROJECT_SOURCE_DIR}/cmake/make_archive.cmake"
  DEPENDS deployid_tool "${doc_build_dir}/deployid.1.gz" "${PROJECT_SOURCE_DIR}/cmake/make_archive.cmake"
    "${PROJECT_SOURCE_DIR}/LICENSE" "${DEPLOYID_GLIBC_NOTICE}" "${PROJECT_SOURCE_DIR}/README.md"
  COMMENT "Making ${DEPLOYID_ARCHIVE_NAME}.tar.gz"
  VERBATIM)
add_custom_target(deployid_archive DEPENDS "${archive}")
