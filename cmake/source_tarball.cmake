# The source tarball (package_source): run by cpack's External generator
# after it has copied the source tree, less git's files and the build trees,
# to CPACK_TEMPORARY_DIRECTORY. Packs that copy below <name>/ as
# <name>.tar.gz in CPACK_PACKAGE_DIRECTORY (name: CPACK_PACKAGE_FILE_NAME)
# with GNU tar and gzip, in a form that depends on nothing but the files and
# the release time: names sorted, owner 0, modes u=rwX,go=rX, every time the
# release's, gzip without name or time. The tarball carries the release time
# in the file SOURCE_DATE_EPOCH, which a build of it, having no git history,
# takes its own from.
# Set by CPackProjectConfig.cmake: DEPLOYID_SOURCE_DATE_EPOCH.
foreach(var CPACK_TEMPORARY_DIRECTORY CPACK_PACKAGE_DIRECTORY CPACK_PACKAGE_FILE_NAME
            DEPLOYID_SOURCE_DATE_EPOCH)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "deployid: source_tarball.cmake: ${var} is not set")
  endif()
endforeach()

set(name "${CPACK_PACKAGE_FILE_NAME}")
# From CMake 3.19 on cpack copies it there itself and names it among the
# packages it made (beside the generator's own deployid-<version>.json).
set(output "${CPACK_PACKAGE_DIRECTORY}/${name}.tar.gz")
if(NOT CMAKE_VERSION VERSION_LESS 3.19)
  set(output "${CPACK_TOPLEVEL_DIRECTORY}/${name}.tar.gz")
  set(CPACK_EXTERNAL_BUILT_PACKAGES "${output}")
endif()
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/SOURCE_DATE_EPOCH" "${DEPLOYID_SOURCE_DATE_EPOCH}\n")
execute_process(
  COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
    --mode=u=rwX,go=rX --mtime=@${DEPLOYID_SOURCE_DATE_EPOCH} --transform "s,^[.],${name},"
    --directory "${CPACK_TEMPORARY_DIRECTORY}" .
  COMMAND gzip -9n
  OUTPUT_FILE "${output}"
  RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0")
  file(REMOVE "${output}")
  message(FATAL_ERROR "deployid: tar or gzip failed (${statuses}) on the source tarball")
endif()
