# Cross-builds for another Linux machine with Debian's GNU cross compilers
# (g++-TRIPLE) and runs what it builds under qemu-user (qemu-QEMU), given
# the target's libraries with -L, so that nothing needs registering with
# binfmt. Set RUNGEN_CROSS_TRIPLE and RUNGEN_CROSS_QEMU, as the presets do.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${RUNGEN_CROSS_TRIPLE}")
# Seen again by each check that CMake compiles.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RUNGEN_CROSS_TRIPLE RUNGEN_CROSS_QEMU)

find_program(CMAKE_C_COMPILER NAMES ${RUNGEN_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${RUNGEN_CROSS_TRIPLE}-g++ REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${RUNGEN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(RUNGEN_QEMU NAMES qemu-${RUNGEN_CROSS_QEMU})
if(RUNGEN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RUNGEN_QEMU} -L /usr/${RUNGEN_CROSS_TRIPLE})
endif()
