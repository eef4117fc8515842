# The source tarball (package_source): run by cpack's External generator
# after it has copied the source tree, less git's files and the build trees,
# to CPACK_TEMPORARY_DIRECTORY. In a git checkout it keeps of that copy only
# the files that git tracks (a checkout's own notes, caches and other
# untracked files stay out); a tree that is no checkout (an unpacked
# tarball) goes in whole. Packs that copy below <name>/ as
# <name>.tar.gz in CPACK_PACKAGE_DIRECTORY (name: CPACK_PACKAGE_FILE_NAME)
# with GNU tar and gzip, in a form that depends on nothing but the files and
# the release time: names sorted, owner 0, modes u=rwX,go=rX, every time the
# release's, gzip without name or time. The tarball carries the release time
# in the file SOURCE_DATE_EPOCH, which a build of it, having no git history,
# takes its own from.
# Set by CPackProjectConfig.cmake: DEPLOYID_SOURCE_DATE_EPOCH,
# DEPLOYID_SOURCE_DIR.
foreach(var CPACK_TEMPORARY_DIRECTORY CPACK_PACKAGE_DIRECTORY CPACK_PACKAGE_FILE_NAME
            DEPLOYID_SOURCE_DATE_EPOCH DEPLOYID_SOURCE_DIR)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "deployid: source_tarball.cmake: ${var} is not set")
  endif()
endforeach()

set(copy "${CPACK_TEMPORARY_DIRECTORY}")
if(EXISTS "${DEPLOYID_SOURCE_DIR}/.git")
  find_program(git git)
  if(NOT git)
    message(FATAL_ERROR "deployid: the source tarball holds what git tracks, but git is not installed "
      "(apt-get install git)")
  endif()
  execute_process(
    COMMAND "${git}" -c "safe.directory=${DEPLOYID_SOURCE_DIR}" -c core.quotePath=off
      -C "${DEPLOYID_SOURCE_DIR}" ls-files --cached
    OUTPUT_VARIABLE tracked ERROR_VARIABLE git_error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "deployid: git cannot list the files it tracks in ${DEPLOYID_SOURCE_DIR}: ${git_error}")
  endif()
  # A name that git quotes (a control character in it), or with a character
  # that CMake's lists take apart, is refused rather than guessed at.
  if(tracked MATCHES "(^|\n)\"" OR tracked MATCHES "[;[]")
    message(FATAL_ERROR "deployid: a tracked file's name has a character that the source tarball "
      "does not take (\", ;, [ or a control character)")
  endif()
  string(REPLACE "\n" ";" tracked "${tracked}")
  file(GLOB_RECURSE copied LIST_DIRECTORIES false RELATIVE "${copy}" "${copy}/*")
  list(REMOVE_ITEM copied ${tracked})
  foreach(file IN LISTS copied)
    file(REMOVE "${copy}/${file}")
  endforeach()
  # Then the directories left empty, the deepest first.
  file(GLOB_RECURSE directories LIST_DIRECTORIES true RELATIVE "${copy}" "${copy}/*")
  list(SORT directories)
  list(REVERSE directories)
  foreach(directory IN LISTS directories)
    if(IS_DIRECTORY "${copy}/${directory}" AND NOT IS_SYMLINK "${copy}/${directory}")
      file(GLOB entries "${copy}/${directory}/*")
      if(NOT entries)
        file(REMOVE_RECURSE "${copy}/${directory}")
      endif()
    endif()
  endforeach()
endif()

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
