# Run as an install rule at the start (deployid_directory_phase "begin") and
# at the end ("end") of each component's installation, with the component's
# directories in deployid_directories (relative to the prefix, or absolute):
# every directory that the component makes ends up rwxr-xr-x whatever the
# umask. CMake makes them with CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
# less the umask, 0700 under umask 077. At the start the missing ones on
# their paths are noted, and under DESTDIR, a staging area, the prefix's own
# directories too (cpack makes them before installing); at the end those are
# set to 0755. A directory that was there before stays as it was.
if(deployid_directory_phase STREQUAL "begin")
  # Relative paths (a relative DESTDIR or --prefix) are taken from the
  # working directory, as CMake's own install rules take them.
  set(deployid_new_directories "")
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    get_filename_component(top "$ENV{DESTDIR}" ABSOLUTE)
    get_filename_component(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    string(LENGTH "${top}" top)
    string(LENGTH "${dir}" length)
    while(length GREATER top)
      list(APPEND deployid_new_directories "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
      string(LENGTH "${dir}" length)
    endwhile()
  endif()
  foreach(dir IN LISTS deployid_directories)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    get_filename_component(dir "$ENV{DESTDIR}${dir}" ABSOLUTE)
    while(NOT EXISTS "${dir}" AND NOT dir STREQUAL "/")
      list(APPEND deployid_new_directories "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
else()
  set(made "")
  foreach(dir IN LISTS deployid_new_directories)
    if(IS_DIRECTORY "${dir}")
      list(APPEND made "${dir}")
    endif()
  endforeach()
  set(deployid_new_directories "")
  if(made)
    execute_process(COMMAND chmod 0755 ${made} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "deployid: chmod 0755 of the new directories failed")
    endif()
  endif()
endif()
