# Cross build for aarch64 (Debian: g++-aarch64-linux-gnu, qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DEPLOYID_CROSS_TRIPLET aarch64-linux-gnu)
set(DEPLOYID_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
