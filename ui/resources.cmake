# The monitor's resources: ui/OVNBRmon.rc compiled by the project's own
# resource compiler into a C++ source whose data lands in the module's
# ".ovnbr_rsrc" section, where the platform finds it by instance handle.
# Included by the top-level CMakeLists.txt.

add_executable(ovnbr_rc ${CMAKE_CURRENT_LIST_DIR}/../platform/tools/rc.cpp)
target_link_libraries(ovnbr_rc PRIVATE ovnbr_warnings)
# The compiler runs during the build, so it is built for the build machine
# even where everything else is 32-bit: a kernel without 32-bit support
# could not run it otherwise.
if(OVNBR_M32)
  set_target_properties(ovnbr_rc PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
endif()

set(OVNBR_RC_OUTPUT ${CMAKE_BINARY_DIR}/generated/OVNBRmon_rc.cpp)
add_custom_command(
  OUTPUT ${OVNBR_RC_OUTPUT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ovnbr_rc -o ${OVNBR_RC_OUTPUT} ${CMAKE_CURRENT_LIST_DIR}/OVNBRmon.rc
  DEPENDS ovnbr_rc
    ${CMAKE_CURRENT_LIST_DIR}/OVNBRmon.rc
    ${CMAKE_CURRENT_LIST_DIR}/resource.h
    ${CMAKE_CURRENT_LIST_DIR}/about.bmp
  COMMENT "Compiling the monitor's resources"
  VERBATIM)

list(APPEND MONITOR_GENERATED_SOURCES ${OVNBR_RC_OUTPUT})
