# Cross-compiling the Windows build (i686) with mingw-w64 (Debian's
# g++-mingw-w64-i686 package):
#   cmake -S . -B build-win-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(OVNBR_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${OVNBR_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${OVNBR_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${OVNBR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OVNBR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every target names the system libraries it imports from; CMake's default
# list (shell32, ole32, winspool, ...) would hide what each one needs.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
