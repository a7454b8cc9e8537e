# The Windows build (mingw-w64, see cmake/mingw-w64-*.cmake): the monitor
# DLL from the same sources as the Linux module, with platform/ mapping onto
# the SDK, and the test spooler that drives it under Wine.  Included by the
# top-level CMakeLists.txt instead of the Linux targets.

enable_language(RC)

# ---- OVNBRmon.dll ----
file(GLOB OVNBR_WIN_MONITOR_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/monitor/*.cpp ${CMAKE_SOURCE_DIR}/config/*.cpp
  ${CMAKE_SOURCE_DIR}/ui/*.cpp ${CMAKE_SOURCE_DIR}/transport/*.cpp
  ${CMAKE_SOURCE_DIR}/lpd/*.cpp ${CMAKE_SOURCE_DIR}/job/*.cpp)
set(OVNBR_WIN_PLATFORM_SOURCES ${CMAKE_SOURCE_DIR}/platform/win32/runtime.cpp
  ${CMAKE_SOURCE_DIR}/platform/win32/text.cpp ${CMAKE_SOURCE_DIR}/platform/win32/help.cpp)
add_library(OVNBRmon SHARED ${OVNBR_WIN_MONITOR_SOURCES} ${OVNBR_WIN_PLATFORM_SOURCES}
  ${CMAKE_SOURCE_DIR}/ui/OVNBRmon.rc)
set_target_properties(OVNBRmon PROPERTIES PREFIX "" OUTPUT_NAME OVNBRmon)
target_include_directories(OVNBRmon PRIVATE ${CMAKE_SOURCE_DIR}/ui)
target_link_libraries(OVNBRmon PRIVATE ovnbr_warnings)
# The monitor is plain procedural code: no exceptions, no run-time types,
# so no C++ runtime is linked at all (platform/win32/runtime.cpp supplies
# the static-initialisation guard).
target_compile_options(OVNBRmon PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
# The 32-bit DLL is the one Windows 95, 98 and Me load, and they run on
# processors from the 486 on (docs/windows.md): the compiler's i686 default
# (the Pentium Pro) would bring CMOVcc, which those would fault on.
# windows/check-dll.sh disassembles the DLL and refuses anything newer.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_options(OVNBRmon PRIVATE -march=i486)
endif()
# The copies of runtime.cpp must stay loops, not calls of themselves.
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/win32/runtime.cpp PROPERTIES
  COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns")
# DllEntryPoint is the loader's entry point, as the monitor expects: no C
# runtime start-up code runs before it (the monitor has no static
# constructors), and no C runtime is linked at all: every Windows 95 has
# the five system DLLs below, not every one has msvcrt.dll.  Formatting and
# the compiler's copies come from platform/win32/ (text.cpp, runtime.cpp);
# libgcc gives only the stack probe of large frames.  --kill-at exports the
# plain names on i686 as well.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(OVNBR_WIN_ENTRY _DllEntryPoint@12)
else()
  set(OVNBR_WIN_ENTRY DllEntryPoint)
endif()
target_link_options(OVNBRmon PRIVATE -nostartfiles -nodefaultlibs -static-libgcc
  -Wl,--kill-at -Wl,-e,${OVNBR_WIN_ENTRY} -Wl,--gc-sections)
target_link_libraries(OVNBRmon PRIVATE wsock32 winspool user32 advapi32 kernel32 gcc)

# ---- the test spooler: its winspool.drv and the program ----
add_library(ovnbr_winspool SHARED ${CMAKE_SOURCE_DIR}/windows/winspool/winspool.cpp)
set_target_properties(ovnbr_winspool PROPERTIES PREFIX "" OUTPUT_NAME winspool SUFFIX .drv)
target_link_libraries(ovnbr_winspool PRIVATE ovnbr_warnings kernel32)
# Plain export names as the monitor imports them; on i686 the decorated
# twins stay for the test program's import library.
target_link_options(ovnbr_winspool PRIVATE -static-libgcc -static-libstdc++
  -Wl,--add-stdcall-alias)

add_library(ovnbr_spoolss SHARED ${CMAKE_SOURCE_DIR}/windows/winspool/spoolss.cpp)
set_target_properties(ovnbr_spoolss PROPERTIES PREFIX "" OUTPUT_NAME spoolss)
target_link_libraries(ovnbr_spoolss PRIVATE ovnbr_warnings kernel32)
target_link_options(ovnbr_spoolss PRIVATE -static-libgcc -Wl,--add-stdcall-alias)

add_executable(ovnbr_spooler ${CMAKE_SOURCE_DIR}/windows/spooler/spooler.cpp)
target_link_libraries(ovnbr_spooler PRIVATE ovnbr_warnings ovnbr_winspool advapi32 user32
  kernel32)
target_link_options(ovnbr_spooler PRIVATE -static-libgcc -static-libstdc++ -static)
add_dependencies(ovnbr_spooler OVNBRmon ovnbr_spoolss)

# ---- the platform's bounded string functions, run under Wine ----
add_executable(ovnbr_text_test ${CMAKE_SOURCE_DIR}/windows/tests/text_test.cpp
  ${CMAKE_SOURCE_DIR}/platform/win32/text.cpp)
target_link_libraries(ovnbr_text_test PRIVATE ovnbr_warnings kernel32)
target_link_options(ovnbr_text_test PRIVATE -static-libgcc -static-libstdc++ -static)

# ---- the package for download: ovnbr-VERSION-win32.zip ----
# The version is the one `ovnbr --version` prints: the newest entry of
# debian/changelog, read by the top-level CMakeLists.txt.
if(NOT OVNBR_VERSION MATCHES "^[0-9A-Za-z.~+-]+$")
  message(FATAL_ERROR "no version for the package ('${OVNBR_VERSION}')")
endif()

# What Windows 95 reads is plain ASCII with DOS line ends, in 8.3 names.
set(OVNBR_WIN_PACKAGE ${CMAKE_BINARY_DIR}/package)
configure_file(${CMAKE_SOURCE_DIR}/windows/install/ovnbrmon.inf ${OVNBR_WIN_PACKAGE}/OVNBRMON.INF
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/windows/install/readme.txt ${OVNBR_WIN_PACKAGE}/README.TXT
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/windows/install/ovnbrmon.inf ${OVNBR_WIN_PACKAGE}/WINE64/OVNBRMON.INF
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/windows/install/wine64.txt ${OVNBR_WIN_PACKAGE}/WINE64/README.TXT
  @ONLY NEWLINE_STYLE CRLF)

# The zip is made in the i686 build, with the x86_64 build's DLL given by
# OVNBR_WIN64_DLL (windows/stage.sh builds both):
#   cmake --build build-win-i686 --target win32_zip
set(OVNBR_WIN64_DLL "" CACHE FILEPATH "the x86_64 OVNBRmon.dll for the zip's WINE64 folder")
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND OVNBR_WIN64_DLL)
  set(OVNBR_WIN_ZIP ${CMAKE_BINARY_DIR}/ovnbr-${OVNBR_VERSION}-win32.zip)
  add_custom_command(OUTPUT ${OVNBR_WIN_ZIP}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:OVNBRmon> ${OVNBR_WIN_PACKAGE}/OVNBRMON.DLL
    COMMAND ${CMAKE_COMMAND} -E copy ${OVNBR_WIN64_DLL} ${OVNBR_WIN_PACKAGE}/WINE64/OVNBRMON.DLL
    COMMAND ${CMAKE_COMMAND} -E rm -f ${OVNBR_WIN_ZIP}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${OVNBR_WIN_ZIP} --format=zip
      OVNBRMON.DLL OVNBRMON.INF README.TXT WINE64/OVNBRMON.DLL WINE64/OVNBRMON.INF WINE64/README.TXT
    WORKING_DIRECTORY ${OVNBR_WIN_PACKAGE}
    DEPENDS OVNBRmon ${OVNBR_WIN64_DLL} ${OVNBR_WIN_PACKAGE}/OVNBRMON.INF
      ${OVNBR_WIN_PACKAGE}/README.TXT ${OVNBR_WIN_PACKAGE}/WINE64/README.TXT
    COMMENT "ovnbr-${OVNBR_VERSION}-win32.zip")
  add_custom_target(win32_zip ALL DEPENDS ${OVNBR_WIN_ZIP})
endif()
