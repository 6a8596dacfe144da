# Cross-builds rungen.exe for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix), linked statically so that it runs on any
# Windows without the compiler's DLLs. Programs built for tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${mingw}-gcc-posix ${mingw}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${mingw}-g++-posix ${mingw}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(RUNGEN_WINE NAMES wine64 wine)
find_program(RUNGEN_WINESERVER NAMES wineserver)
# Wine as Debian builds it has no preloader to keep free, before Linux lays
# out the process, the addresses that every Windows program needs. Linux
# starts the heap at a random place within a GiB after Wine's loader, and
# about one start in 8000 it covers the page of the shared user data, at
# 0x7ffe0000: the program then never starts ("failed to map the shared user
# data"), and a test fails that rungen had no part in. Without that
# randomness the heap starts right after the loader, far below. The setting
# is inherited by the programs that a program under Wine starts, rungen among
# them; where the system refuses it (a container may), it is left alone.
find_program(RUNGEN_SETARCH NAMES setarch)
set(RUNGEN_WINE_COMMAND ${RUNGEN_WINE})
if(RUNGEN_WINE AND RUNGEN_SETARCH)
  execute_process(COMMAND ${RUNGEN_SETARCH} -R true RESULT_VARIABLE refused
                  OUTPUT_QUIET ERROR_QUIET)
  if(refused EQUAL 0)
    set(RUNGEN_WINE_COMMAND ${RUNGEN_SETARCH} -R ${RUNGEN_WINE})
  endif()
endif()
if(RUNGEN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RUNGEN_WINE_COMMAND})
endif()
