# What the two mingw-w64 toolchain files share; each sets
# CMAKE_SYSTEM_PROCESSOR and OVNBR_MINGW_PREFIX (the triplet) and then
# includes this file.
set(CMAKE_SYSTEM_NAME Windows)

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
