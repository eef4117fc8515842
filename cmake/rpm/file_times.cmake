# Run at the end of installing a component of the .rpms (install(SCRIPT)):
# gives every file it installed the release time, SOURCE_DATE_EPOCH, which
# cpack sets. rpm only lowers times later than that, so a file installed with
# the time of its checkout would make each clone's packages differ.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  return()
endif()
set(installed "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  list(APPEND installed "$ENV{DESTDIR}${file}")
endforeach()
if(installed)
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${installed} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "deployid: setting the release time on the installed files failed")
  endif()
endif()
