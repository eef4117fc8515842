# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS, CMake
# 3.19 and later): packs each .deb's three members again with ar's
# deterministic mode (owner 0, time 0, mode 0644). cpack gives them the
# modes of its own files, which follow the builder's umask, so that the same
# sources would make other bytes under umask 002 or 077.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(members_dir "${package}.members")
  file(REMOVE_RECURSE "${members_dir}")
  file(MAKE_DIRECTORY "${members_dir}")
  execute_process(COMMAND ar t "${package}" OUTPUT_VARIABLE members OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE listed)
  execute_process(COMMAND ar x "${package}" WORKING_DIRECTORY "${members_dir}" RESULT_VARIABLE extracted)
  string(REPLACE "\n" ";" members "${members}")
  file(REMOVE "${package}")
  execute_process(COMMAND ar rcD "${package}" ${members} WORKING_DIRECTORY "${members_dir}"
    RESULT_VARIABLE packed)
  if(NOT listed EQUAL 0 OR NOT extracted EQUAL 0 OR NOT packed EQUAL 0)
    message(FATAL_ERROR "deployid: packing ${package} again with ar failed (binutils)")
  endif()
  file(REMOVE_RECURSE "${members_dir}")
endforeach()
