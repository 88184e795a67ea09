# The documents an install ships, made at configure time from the files a
# person edits, so that each fact has one source:
#   - the manual pages of the build tree, made from man/PAGE.in with the
#     version of project() and the date of the newest release in
#     CHANGELOG.md on their .TH line, and the paths of the configured
#     prefix (an install makes its own, with its own prefix:
#     install_steps.cmake.in);
#   - doc/copyright, LICENSE in Debian's machine-readable copyright format;
#   - doc/changelog, CHANGELOG.md in the format of a Debian changelog,
#     also compressed with gzip -9n at build time (no name, no time stamp,
#     so the same sources give the same bytes), as Debian's policy wants.
# Sets REFLOW_MAN_PAGE_<tool> to the build tree's page of each tool,
# REFLOW_MAN_PAGE_NAMES to the pages' names, REFLOW_COPYRIGHT_FILE,
# REFLOW_CHANGELOG_FILE (uncompressed), REFLOW_RELEASE_DATE and
# REFLOW_RELEASE_EPOCH, that date in seconds since 1970.

find_program(REFLOW_GZIP gzip REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(reflow_doc_dir ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${reflow_doc_dir})

# Calls back macro `each` with every line of `text` in `line` and its number
# in `line_number`. Lines are never split into lists, so a ";" in them stays.
macro(reflow_for_each_line text each)
  set(rest "${text}")
  set(line_number 0)
  while(NOT rest STREQUAL "")
    math(EXPR line_number "${line_number} + 1")
    string(FIND "${rest}" "\n" newline)
    if(newline EQUAL -1)
      set(line "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${newline} line)
      math(EXPR newline "${newline} + 1")
      string(SUBSTRING "${rest}" ${newline} -1 rest)
    endif()
    cmake_language(CALL ${each})
  endwhile()
endmacro()

# Writes `content` to `file`, leaving the file alone when it already holds
# it, so that what is made from it is not made again.
function(reflow_write_if_changed file content)
  file(WRITE ${file}.new "${content}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()

# ---- Changelog ----------------------------------------------------------
# CHANGELOG.md: a release is "## VERSION - YYYY-MM-DD", newest first, and
# its entries are "- " items whose further lines are indented by two spaces.

# The date in the form of a Debian changelog's trailer line.
function(reflow_changelog_date iso out)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" _ "${iso}")
  set(year ${CMAKE_MATCH_1})
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  # The day of the week by Sakamoto's method, 0 for Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  set(${out} "${weekday_name}, ${CMAKE_MATCH_3} ${month_name} ${year} 00:00:00 +0000"
      PARENT_SCOPE)
endfunction()

# Midnight UTC of the date, in seconds since 1970, by the days-from-civil
# count of the proleptic Gregorian calendar (years from 1970 on).
function(reflow_epoch iso out)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" _ "${iso}")
  set(y ${CMAKE_MATCH_1})
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  if(m GREATER 2)
    math(EXPR mp "${m} - 3")
  else()
    math(EXPR mp "${m} + 9")
  endif()
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR seconds "${days} * 86400")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

macro(reflow_changelog_line)
  if(line MATCHES "^## ([^ ]+) - ([0-9-]+)$")
    if(release_version)
      string(APPEND debian_changelog "\n -- ${REFLOW_MAINTAINER}  ${release_date}\n\n")
    elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
      message(FATAL_ERROR "CHANGELOG.md: the newest release is ${CMAKE_MATCH_1}, but "
        "project() in CMakeLists.txt gives version ${PROJECT_VERSION}: add the release "
        "to CHANGELOG.md, newest first")
    else()
      set(REFLOW_RELEASE_DATE ${CMAKE_MATCH_2})
      reflow_epoch(${CMAKE_MATCH_2} REFLOW_RELEASE_EPOCH)
    endif()
    set(release_version ${CMAKE_MATCH_1})
    reflow_changelog_date(${CMAKE_MATCH_2} release_date)
    string(APPEND debian_changelog
      "${reflow_package_name} (${release_version}) unstable; urgency=medium\n\n")
  elseif(NOT release_version OR line STREQUAL "")
    # The title and the introduction above the first release.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND debian_changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)$")
    string(APPEND debian_changelog "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "CHANGELOG.md:${line_number}: neither a release heading "
      "\"## VERSION - YYYY-MM-DD\", an entry \"- ...\" nor its continuation: ${line}")
  endif()
endmacro()

file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_text)
set(release_version "")
set(debian_changelog "")
reflow_for_each_line("${changelog_text}" reflow_changelog_line)
if(NOT release_version)
  message(FATAL_ERROR "CHANGELOG.md holds no release \"## VERSION - YYYY-MM-DD\"")
endif()
string(APPEND debian_changelog "\n -- ${REFLOW_MAINTAINER}  ${release_date}\n")
set(REFLOW_CHANGELOG_FILE ${reflow_doc_dir}/changelog)
reflow_write_if_changed(${REFLOW_CHANGELOG_FILE} "${debian_changelog}")

# ---- Copyright ----------------------------------------------------------
# LICENSE: the MIT licence, its "Copyright (c) YEAR HOLDER" line and then
# its text. Debian calls this licence Expat.

macro(reflow_license_line)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(copyright_holder "${CMAKE_MATCH_1}")
  elseif(NOT copyright_holder)
    # The licence's title.
  elseif(line STREQUAL "")
    if(NOT license_body STREQUAL "")
      set(pending_gap ON)
    endif()
  else()
    if(pending_gap)
      string(APPEND license_body " .\n")
      set(pending_gap OFF)
    endif()
    string(APPEND license_body " ${line}\n")
  endif()
endmacro()

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
set(copyright_holder "")
set(license_body "")
set(pending_gap OFF)
reflow_for_each_line("${license_text}" reflow_license_line)
if(NOT copyright_holder OR license_body STREQUAL "")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) YEAR HOLDER\" line followed by the text")
endif()
set(REFLOW_COPYRIGHT_FILE ${reflow_doc_dir}/copyright)
reflow_write_if_changed(${REFLOW_COPYRIGHT_FILE}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${REFLOW_MAINTAINER}
Source: ${REFLOW_HOMEPAGE}

Files: *
Copyright: ${copyright_holder}
License: Expat
${license_body}")

# ---- Manual pages -------------------------------------------------------
# The build tree's pages name the paths of the configured prefix.
set(REFLOW_BIN_PATH ${CMAKE_INSTALL_FULL_BINDIR})
if(IS_ABSOLUTE ${REFLOW_STRIP_ALIAS})
  set(REFLOW_STRIP_ALIAS_PATH ${REFLOW_STRIP_ALIAS})
else()
  set(REFLOW_STRIP_ALIAS_PATH ${CMAKE_INSTALL_PREFIX}/${REFLOW_STRIP_ALIAS})
endif()
set(REFLOW_MAN_PAGE_NAMES)
foreach(tool IN LISTS reflow_programs)
  list(GET reflow_program_${tool} 0 installed_name)
  list(APPEND REFLOW_MAN_PAGE_NAMES ${installed_name}.1)
  set(REFLOW_MAN_PAGE_${tool} ${PROJECT_BINARY_DIR}/man/${installed_name}.1)
endforeach()
foreach(page IN LISTS REFLOW_MAN_PAGE_NAMES)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
endforeach()

# ---- Compressed copies --------------------------------------------------
add_custom_command(OUTPUT ${REFLOW_CHANGELOG_FILE}.gz
  COMMAND ${REFLOW_GZIP} -9 -n -k -f ${REFLOW_CHANGELOG_FILE}
  DEPENDS ${REFLOW_CHANGELOG_FILE}
  VERBATIM)
add_custom_target(reflow_docs ALL DEPENDS ${REFLOW_CHANGELOG_FILE}.gz)
