# Cross build for armhf, 32-bit ARMv7 with hardware floating point
# (Debian: g++-arm-linux-gnueabihf, qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DEPLOYID_CROSS_TRIPLET arm-linux-gnueabihf)
set(DEPLOYID_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
