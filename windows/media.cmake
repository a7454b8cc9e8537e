# The install media for Windows 95, 98 and Me, which open no zip by
# themselves: a CD image and a 1.44 MB floppy image, each holding the
# files of FILES at its root and nothing else.  Run by the i686 build
# (windows/windows.cmake, target win9x_media):
#
#   cmake -DFILES="A;B;C" -DISO=x.iso -DIMG=x.img -DLABEL=OVNBR_1_0
#         -DEPOCH=SECONDS -DXORRISO=xorriso -DMFORMAT=mformat -DMCOPY=mcopy
#         -P windows/media.cmake
#
# The file names must already be 8.3 upper case: the CD is ISO 9660 level 1
# (what the Windows 95 CD-ROM driver reads) with Joliet beside it, and the
# floppy FAT12 without long names.  Both images are the same bytes for the
# same files and EPOCH: every date in them is EPOCH, and the floppy's
# volume serial is fixed.  Nothing is mounted and nothing needs root.
cmake_minimum_required(VERSION 3.20)

foreach(var FILES ISO IMG LABEL EPOCH XORRISO MFORMAT MCOPY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "media.cmake: ${var} is not given")
  endif()
endforeach()
if(NOT EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "media.cmake: EPOCH '${EPOCH}' is not a count of seconds")
endif()
# mtools and xorriso both take their dates from it.
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})

# A 1.44 MB floppy: 2880 sectors of 512 bytes, of which the boot sector,
# two FATs of 9 sectors and 14 sectors of root directory leave 2847 for
# files, each file taking whole sectors (one sector a cluster).
set(floppy_free 1457664)
set(needed 0)
set(names "")
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  string(REGEX MATCH "^([A-Z0-9_]+)(\\.([A-Z0-9_]+))?$" valid "${name}")
  string(LENGTH "${CMAKE_MATCH_1}" base)
  string(LENGTH "${CMAKE_MATCH_3}" extension)
  if(NOT valid OR base GREATER 8 OR extension GREATER 3)
    message(FATAL_ERROR "media.cmake: '${name}' is not an 8.3 upper-case name")
  endif()
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "media.cmake: ${file} does not exist")
  endif()
  file(SIZE ${file} size)
  math(EXPR needed "${needed} + (${size} + 511) / 512 * 512")
  list(APPEND names ${name})
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

# ---- the CD: ISO 9660 level 1 and Joliet, no Rock Ridge ----
set(maps "")
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  list(APPEND maps -map ${file} /${name})
endforeach()
file(REMOVE ${ISO} ${IMG})
run("xorriso (${ISO})" ${XORRISO} -no_rc -report_about SORRY
  -compliance iso_9660_level=1 -rockridge off -joliet on
  -volid ${LABEL} -volume_date all_file_dates =${EPOCH}
  -outdev ${ISO} ${maps} -commit)

# ---- the floppy: FAT12, 1.44 MB ----
if(needed GREATER floppy_free)
  list(JOIN names ", " listed)
  message(FATAL_ERROR "The files for the floppy image (${listed}) take ${needed} bytes on a "
    "1.44 MB floppy, which holds ${floppy_free}: they no longer fit on one floppy, and "
    "${IMG} is not made (${ISO} is).")
endif()

# The serial is the one number mformat would otherwise draw at random.
string(SUBSTRING "${LABEL}" 0 11 floppy_label)
run("mformat (${IMG})" ${MFORMAT} -i ${IMG} -C -f 1440 -v ${floppy_label} -N 0B1E5F0A ::)
run("mcopy (${IMG})" ${MCOPY} -i ${IMG} ${FILES} ::)
file(SIZE ${IMG} size)
if(NOT size EQUAL 1474560)
  message(FATAL_ERROR "${IMG} has ${size} bytes, not the 1474560 of a 1.44 MB floppy")
endif()
