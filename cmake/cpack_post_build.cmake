# Run by cpack once it has made the package (CPACK_POST_BUILD_SCRIPTS),
# with the packages it made in CPACK_PACKAGE_FILES.
#
# A .deb is an ar archive of three members, whose headers carry the mode
# of the file each member was written from: cpack writes those files
# through the umask, so that a package made under umask 077 would differ
# from one made under 022 in these bytes alone. Each member's mode is set
# to 0644, as dpkg-deb writes it, in place: the header's mode field is
# eight ASCII bytes at a fixed place, and nothing else moves.

find_program(_reflow_dd dd REQUIRED)
set(_reflow_mode_field "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
# The mode in octal, as ar writes it: left-aligned in eight bytes.
file(WRITE "${_reflow_mode_field}" "100644  ")

foreach(_reflow_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _reflow_package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${_reflow_package}" _reflow_size)
  file(READ "${_reflow_package}" _reflow_magic LIMIT 8)
  if(NOT _reflow_magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${_reflow_package} is not an ar archive")
  endif()
  # Each header: name 16 bytes, time 12, owner 6, group 6, mode 8, size 10,
  # and a two-byte end mark; the member follows, padded to an even length.
  set(_reflow_at 8)
  while(_reflow_at LESS _reflow_size)
    file(READ "${_reflow_package}" _reflow_header OFFSET ${_reflow_at} LIMIT 60)
    string(SUBSTRING "${_reflow_header}" 48 10 _reflow_member_size)
    string(STRIP "${_reflow_member_size}" _reflow_member_size)
    if(NOT _reflow_member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${_reflow_package}: no ar member header at byte ${_reflow_at}")
    endif()
    math(EXPR _reflow_mode_at "${_reflow_at} + 40")
    execute_process(
      COMMAND "${_reflow_dd}" of=${_reflow_package} bs=1 seek=${_reflow_mode_at} count=8
              conv=notrunc status=none
      INPUT_FILE "${_reflow_mode_field}" COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR _reflow_at "${_reflow_at} + 60 + ${_reflow_member_size} + ${_reflow_member_size} % 2")
  endwhile()
endforeach()
file(REMOVE "${_reflow_mode_field}")
