# Cross build for amd64, 64-bit x86, from another architecture
# (Debian: g++-x86-64-linux-gnu, qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DEPLOYID_CROSS_TRIPLET x86_64-linux-gnu)
set(DEPLOYID_CROSS_EMULATOR qemu-x86_64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
