# Cross build for riscv64 (Debian: g++-riscv64-linux-gnu, qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(DEPLOYID_CROSS_TRIPLET riscv64-linux-gnu)
set(DEPLOYID_CROSS_EMULATOR qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
