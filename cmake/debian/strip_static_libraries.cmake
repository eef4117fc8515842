# Run by cpack before it packs the .debs (CPACK_PRE_BUILD_SCRIPTS): strips the
# static libraries it installed of their debug information, as dh_strip does
# for Debian's own packages, with the target's strip (CPACK_DEPLOYID_STRIP).
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a")
foreach(archive IN LISTS archives)
  execute_process(COMMAND "${CPACK_DEPLOYID_STRIP}" --strip-debug --enable-deterministic-archives
      --remove-section=.comment --remove-section=.note "${archive}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
