# Shared part of the cross toolchains: Debian's cross compiler for
# DEPLOYID_CROSS_TRIPLET, its libraries from /usr/<triplet>, and qemu-user to
# run the tests (no binfmt_misc needed). Included by <triplet>.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${DEPLOYID_CROSS_TRIPLET}-g++)
# For GoogleTest built from source, whose project also enables C.
set(CMAKE_C_COMPILER ${DEPLOYID_CROSS_TRIPLET}-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE ${DEPLOYID_CROSS_TRIPLET})
# Beside the root paths that the caller gives (-DCMAKE_FIND_ROOT_PATH, such
# as a staging directory with its own packages); CMake reads this file more
# than once.
if(NOT "/usr/${DEPLOYID_CROSS_TRIPLET}" IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH /usr/${DEPLOYID_CROSS_TRIPLET})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs it runs (the tool, the tests) are static, so it needs no -L
# library root (which would redirect absolute paths).
set(CMAKE_CROSSCOMPILING_EMULATOR ${DEPLOYID_CROSS_EMULATOR})
