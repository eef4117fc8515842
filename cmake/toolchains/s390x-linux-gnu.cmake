# Cross build for s390x (Debian: g++-s390x-linux-gnu, qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DEPLOYID_CROSS_TRIPLET s390x-linux-gnu)
set(DEPLOYID_CROSS_EMULATOR qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
