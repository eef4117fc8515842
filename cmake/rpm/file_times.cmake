# Run by cpack before it packs the .rpms (CPACK_PRE_BUILD_SCRIPTS): gives
# every staged file and directory the release time, SOURCE_DATE_EPOCH. rpm
# only lowers times that are later than that, so a file installed with the
# time of its checkout (LICENSE, the headers) would make each clone's
# packages differ.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
if(staged)
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged} COMMAND_ERROR_IS_FATAL ANY)
endif()
