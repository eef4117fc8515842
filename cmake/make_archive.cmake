# Makes the release archive (see ReleaseArchive.cmake): stages its files below
# <stage>/<name>/ and packs them with GNU tar and gzip in a form that depends
# on nothing but the files and <epoch>.
# Usage: cmake -D name=... -D output=... -D stage=... -D tool=... -D strip=...
#          -D man_page=... -D docs=... -D epoch=... -P make_archive.cmake
foreach(var name output stage tool strip man_page docs epoch)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "make_archive: ${var} is not set")
  endif()
endforeach()

set(top "${stage}/${name}")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${top}/bin" "${top}/share/man/man1")
execute_process(COMMAND "${strip}" -o "${top}/bin/deployid" "${tool}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_archive: ${strip} failed on ${tool}")
endif()
file(COPY "${man_page}" DESTINATION "${top}/share/man/man1")
file(COPY ${docs} DESTINATION "${top}")

execute_process(
  COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
    --mode=u=rwX,go=rX --mtime=@${epoch} --directory "${stage}" "${name}"
  COMMAND gzip -9n
  OUTPUT_FILE "${output}"
  RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0")
  message(FATAL_ERROR "make_archive: tar or gzip failed (${statuses})")
endif()
