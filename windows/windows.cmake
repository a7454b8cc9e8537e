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

# The DLL as the package's files have it, for the zip and the media alike.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_custom_command(OUTPUT ${OVNBR_WIN_PACKAGE}/OVNBRMON.DLL
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:OVNBRmon> ${OVNBR_WIN_PACKAGE}/OVNBRMON.DLL
    DEPENDS OVNBRmon)
  add_custom_target(win32_package_dll DEPENDS ${OVNBR_WIN_PACKAGE}/OVNBRMON.DLL)
endif()

# The zip is made in the i686 build, with the x86_64 build's DLL given by
# OVNBR_WIN64_DLL (windows/stage.sh builds both):
#   cmake --build build-win-i686 --target win32_zip
set(OVNBR_WIN64_DLL "" CACHE FILEPATH "the x86_64 OVNBRmon.dll for the zip's WINE64 folder")
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND OVNBR_WIN64_DLL)
  set(OVNBR_WIN_ZIP ${CMAKE_BINARY_DIR}/ovnbr-${OVNBR_VERSION}-win32.zip)
  add_custom_command(OUTPUT ${OVNBR_WIN_ZIP}
    COMMAND ${CMAKE_COMMAND} -E copy ${OVNBR_WIN64_DLL} ${OVNBR_WIN_PACKAGE}/WINE64/OVNBRMON.DLL
    COMMAND ${CMAKE_COMMAND} -E rm -f ${OVNBR_WIN_ZIP}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${OVNBR_WIN_ZIP} --format=zip
      OVNBRMON.DLL OVNBRMON.INF README.TXT WINE64/OVNBRMON.DLL WINE64/OVNBRMON.INF WINE64/README.TXT
    WORKING_DIRECTORY ${OVNBR_WIN_PACKAGE}
    DEPENDS ${OVNBR_WIN_PACKAGE}/OVNBRMON.DLL ${OVNBR_WIN64_DLL} ${OVNBR_WIN_PACKAGE}/OVNBRMON.INF
      ${OVNBR_WIN_PACKAGE}/README.TXT ${OVNBR_WIN_PACKAGE}/WINE64/README.TXT
    COMMENT "ovnbr-${OVNBR_VERSION}-win32.zip")
  add_custom_target(win32_zip ALL DEPENDS ${OVNBR_WIN_ZIP})
  add_dependencies(win32_zip win32_package_dll)
endif()

# ---- the install media: ovnbr-VERSION-win9x.iso and .img ----
# Windows 95 and 98 open no zip by themselves; a CD or a floppy, or the
# image of one attached to an emulator, they read as it is.  Both hold the
# i686 DLL, the INF and README.TXT (windows/media.cmake):
#   cmake --build build-win-i686 --target win9x_media
# Every date in them is SOURCE_DATE_EPOCH's when the configuration is given
# one, else the date of the newest debian/changelog entry: the same sources
# give the same images.
function(ovnbr_changelog_epoch result)
  file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT trailer MATCHES
      ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "no date in the newest debian/changelog entry ('${trailer}')")
  endif()
  # The numbers without leading zeros, which math() might read as octal.
  list(FIND months ${CMAKE_MATCH_2} m)
  set(sign ${CMAKE_MATCH_7})
  set(fields ${CMAKE_MATCH_1} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} ${CMAKE_MATCH_5}
    ${CMAKE_MATCH_6} ${CMAKE_MATCH_8} ${CMAKE_MATCH_9})
  set(n "")
  foreach(v IN LISTS fields)
    string(REGEX REPLACE "^0+([0-9])" "\\1" v "${v}")
    list(APPEND n ${v})
  endforeach()
  list(GET n 0 d)
  list(GET n 1 y)
  # Days since 1970-01-01 of a Gregorian date, the year counted from March
  # so that the leap day ends it.
  if(m LESS 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 10")
  else()
    math(EXPR m "${m} - 2")
  endif()
  math(EXPR days "${y} * 365 + ${y} / 4 - ${y} / 100 + ${y} / 400 + (153 * ${m} + 2) / 5 + ${d} - 1 - 719468")
  list(GET n 2 hh)
  list(GET n 3 mm)
  list(GET n 4 ss)
  list(GET n 5 zh)
  list(GET n 6 zm)
  math(EXPR seconds "${days} * 86400 + ${hh} * 3600 + ${mm} * 60 + ${ss} - ${sign}1 * (${zh} * 3600 + ${zm} * 60)")
  set(${result} ${seconds} PARENT_SCOPE)
endfunction()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  find_program(OVNBR_XORRISO xorriso)
  find_program(OVNBR_MFORMAT mformat)
  find_program(OVNBR_MCOPY mcopy)
  if(NOT OVNBR_XORRISO OR NOT OVNBR_MFORMAT OR NOT OVNBR_MCOPY)
    message(WARNING "xorriso or mtools is missing (apt-get install xorriso mtools): "
      "the build makes no CD or floppy image for Windows 95, 98 and Me")
  else()
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
      set(OVNBR_MEDIA_EPOCH $ENV{SOURCE_DATE_EPOCH})
    else()
      ovnbr_changelog_epoch(OVNBR_MEDIA_EPOCH)
    endif()
    # The volume name: d-characters only, as ISO 9660 wants them.
    string(TOUPPER "OVNBR_${OVNBR_VERSION}" OVNBR_MEDIA_LABEL)
    string(REGEX REPLACE "[^A-Z0-9_]" "_" OVNBR_MEDIA_LABEL "${OVNBR_MEDIA_LABEL}")
    set(OVNBR_WIN_MEDIA ${CMAKE_BINARY_DIR}/ovnbr-${OVNBR_VERSION}-win9x)
    set(files ${OVNBR_WIN_PACKAGE}/OVNBRMON.DLL ${OVNBR_WIN_PACKAGE}/OVNBRMON.INF
      ${OVNBR_WIN_PACKAGE}/README.TXT)
    add_custom_command(OUTPUT ${OVNBR_WIN_MEDIA}.iso ${OVNBR_WIN_MEDIA}.img
      COMMAND ${CMAKE_COMMAND} "-DFILES=${files}" -DISO=${OVNBR_WIN_MEDIA}.iso
        -DIMG=${OVNBR_WIN_MEDIA}.img -DLABEL=${OVNBR_MEDIA_LABEL} -DEPOCH=${OVNBR_MEDIA_EPOCH}
        -DXORRISO=${OVNBR_XORRISO} -DMFORMAT=${OVNBR_MFORMAT} -DMCOPY=${OVNBR_MCOPY}
        -P ${CMAKE_SOURCE_DIR}/windows/media.cmake
      DEPENDS ${files} ${CMAKE_SOURCE_DIR}/windows/media.cmake
      COMMENT "ovnbr-${OVNBR_VERSION}-win9x.iso and .img"
      VERBATIM)
    add_custom_target(win9x_media ALL DEPENDS ${OVNBR_WIN_MEDIA}.iso ${OVNBR_WIN_MEDIA}.img)
    add_dependencies(win9x_media win32_package_dll)
  endif()
endif()
