# Cross build for ppc64el, 64-bit little-endian POWER
# (Debian: g++-powerpc64le-linux-gnu, qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(DEPLOYID_CROSS_TRIPLET powerpc64le-linux-gnu)
set(DEPLOYID_CROSS_EMULATOR qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
