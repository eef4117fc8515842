# deployid_install_library(RUNTIME DEV LIBDIR [EXCLUDE_FROM_ALL]): install
# rules for the library (a shared one's runtime part in RUNTIME, the rest in
# DEV), its headers and its CMake package (deployid::deploy, and its other
# name deployid::deployid), with LIBDIR as the libdir. Used by
# Packaging.cmake, and alone inside another project that sets
# DEPLOYID_INSTALL_LIBRARY (its installed targets may link deployid::deploy).
include(CMakePackageConfigHelpers)

function(deployid_install_library runtime dev libdir)
  set(cmake_dir ${libdir}/cmake/deployid)
  set(generated "${PROJECT_BINARY_DIR}/${dev}")
  # The include directory is the target's INSTALL_INTERFACE; INCLUDES
  # DESTINATION would list it a second time.
  install(TARGETS deployid_deploy EXPORT deployidTargets-${dev}
    ARCHIVE DESTINATION ${libdir} COMPONENT ${dev} ${ARGN}
    LIBRARY DESTINATION ${libdir} COMPONENT ${runtime} NAMELINK_COMPONENT ${dev} ${ARGN})
  install(FILES ${DEPLOYID_PUBLIC_HEADERS}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deployid COMPONENT ${dev} ${ARGN})
  install(EXPORT deployidTargets-${dev} FILE deployidTargets.cmake NAMESPACE deployid::
    DESTINATION ${cmake_dir} COMPONENT ${dev} ${ARGN})
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/deployidConfig.cmake.in"
    "${generated}/deployidConfig.cmake" INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file("${generated}/deployidConfigVersion.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${generated}/deployidConfig.cmake" "${generated}/deployidConfigVersion.cmake"
    DESTINATION ${cmake_dir} COMPONENT ${dev} ${ARGN})

  # The installed library carries debug information, so that the programs
  # that link it can be debugged. Where stripping is asked for (cpack; cmake
  # --install --strip), the static library loses it, as Debian's and Fedora's
  # static libraries do (dh_strip, brp-strip-static-archive).
  if(NOT DEPLOYID_SHARED)
    set(library "${libdir}/$<TARGET_FILE_NAME:deployid_deploy>")
    if(NOT IS_ABSOLUTE "${libdir}")
      set(library "\${CMAKE_INSTALL_PREFIX}/${library}")
    endif()
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
      --remove-section=.comment --remove-section=.note \"\$ENV{DESTDIR}${library}\"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"deployid: stripping the static library failed\")
  endif()
endif()" COMPONENT ${dev} ${ARGN})
  endif()
endfunction()
