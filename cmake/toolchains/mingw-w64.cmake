# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX
# thread model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELTO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELTO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTO_MINGW_PREFIX}-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

# Libraries come from the mingw sysroot and from the prefix the dependency
# build fills (passed as CMAKE_PREFIX_PATH); never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VELTO_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no libstdc++/libgcc/winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine when they are run through ctest.
find_program(VELTO_WINE NAMES wine64 wine)
if(VELTO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTO_WINE})
endif()
