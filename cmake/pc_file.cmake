# Run as an install rule (see deployid_install_dev in Packaging.cmake):
# writes deployid.pc for the prefix that this install goes to, which may
# differ from the one configured (cmake --install --prefix, cpack's /usr),
# and installs it to <libdir>/pkgconfig. For the system prefix /usr it names
# the plain paths, which pkgconf leaves out of the flags that it prints;
# elsewhere the prefix relative to the file itself, so that it stays right
# under DESTDIR staging too. An absolute libdir or includedir is written as
# it is, and with an absolute libdir the prefix too.
# Set before: deployid_pc_template, deployid_pc_output (the file written),
# deployid_pc_libdir, deployid_pc_includedir, and DEPLOYID_PC_VERSION,
# DEPLOYID_PC_DESCRIPTION and DEPLOYID_PC_LIBS for the template.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR IS_ABSOLUTE "${deployid_pc_libdir}")
  set(DEPLOYID_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH deployid_pc_up "/prefix/${deployid_pc_libdir}/pkgconfig" /prefix)
  string(REGEX REPLACE "/$" "" deployid_pc_up "${deployid_pc_up}")
  set(DEPLOYID_PC_PREFIX "\${pcfiledir}/${deployid_pc_up}")
endif()
foreach(deployid_pc_dir libdir includedir)
  if(IS_ABSOLUTE "${deployid_pc_${deployid_pc_dir}}")
    set(DEPLOYID_PC_${deployid_pc_dir} "${deployid_pc_${deployid_pc_dir}}")
  else()
    set(DEPLOYID_PC_${deployid_pc_dir} "\${prefix}/${deployid_pc_${deployid_pc_dir}}")
  endif()
endforeach()
file(READ "${deployid_pc_template}" deployid_pc_content)
string(CONFIGURE "${deployid_pc_content}" deployid_pc_content @ONLY)
file(WRITE "${deployid_pc_output}" "${deployid_pc_content}")
set(deployid_pc_dir "${deployid_pc_libdir}/pkgconfig")
if(NOT IS_ABSOLUTE "${deployid_pc_dir}")
  set(deployid_pc_dir "${CMAKE_INSTALL_PREFIX}/${deployid_pc_dir}")
endif()
file(INSTALL DESTINATION "${deployid_pc_dir}" TYPE FILE FILES "${deployid_pc_output}")
