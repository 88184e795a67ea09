# Tests of the install, the manual pages and the Debian package (label
# install). They are registered here, after the install rules, because they
# need the layout those rules chose. A test that lacks a tool it needs
# exits 77 and is reported as skipped, with the reason; where
# REFLOW_REQUIRE_TEST_DEPS is ON it fails instead.

set(reflow_install_tests ${PROJECT_SOURCE_DIR}/tests/install)
set(reflow_install_test_names)

add_test(NAME Install.LayoutKeepsSystemStripFirst
  COMMAND bash ${reflow_install_tests}/install_test.sh
    ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
    ${CMAKE_INSTALL_BINDIR} ${REFLOW_STRIP_ALIAS_DIR}
    ${CMAKE_INSTALL_MANDIR} ${REFLOW_DOCDIR}
    ${REFLOW_INSTALL_PLAIN_STRIP} ${REFLOW_STRIP_NAME})
list(APPEND reflow_install_test_names Install.LayoutKeepsSystemStripFirst)

# Each program's page; a tool's, with its module name and line end, is
# also run against the tool itself.
foreach(tool IN LISTS reflow_programs)
  list(LENGTH reflow_program_${tool} columns)
  if(columns GREATER 1)
    list(GET reflow_program_${tool} 1 module)
    list(GET reflow_program_${tool} 2 line_end)
    add_test(NAME ManPage.${tool}
      COMMAND bash ${reflow_install_tests}/man_page_test.sh
        ${REFLOW_MAN_PAGE_${tool}} $<TARGET_FILE:${tool}> ${line_end}
        "${module}" ${PROJECT_SOURCE_DIR}/README.md)
  else()
    add_test(NAME ManPage.${tool}
      COMMAND bash ${reflow_install_tests}/restore_page_test.sh
        ${REFLOW_MAN_PAGE_${tool}} ${PROJECT_SOURCE_DIR}/README.md)
  endif()
  list(APPEND reflow_install_test_names ManPage.${tool})
endforeach()

add_test(NAME Source.EveryFileIsFormatted
  COMMAND bash ${reflow_install_tests}/format_test.sh ${PROJECT_SOURCE_DIR})
list(APPEND reflow_install_test_names Source.EveryFileIsFormatted)

add_test(NAME Source.LayersKeepTheirRule
  COMMAND bash ${reflow_install_tests}/layers_test.sh ${PROJECT_SOURCE_DIR})
list(APPEND reflow_install_test_names Source.LayersKeepTheirRule)

add_test(NAME Tests.MissingToolFailsOnlyWhereRequired
  COMMAND bash ${reflow_install_tests}/require_test.sh ${reflow_install_tests})
list(APPEND reflow_install_test_names Tests.MissingToolFailsOnlyWhereRequired)

# A package is made from a build as it ships: the sanitizer build's programs
# are for finding faults, not for shipping.
if(NOT REFLOW_SANITIZE)
  add_test(NAME Package.DebMatchesInstall
    COMMAND bash ${reflow_install_tests}/package_test.sh
      ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR}
      ${CPACK_PACKAGING_INSTALL_PREFIX} ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}
      "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}"
      "${CPACK_DEBIAN_PACKAGE_HOMEPAGE}" ${PROJECT_SOURCE_DIR}/docs/install.md
      $<IF:${reflow_release_config},release,other> ${REFLOW_STRIP_ALIAS})
  list(APPEND reflow_install_test_names Package.DebMatchesInstall)
  add_test(NAME Package.RefusedWithPlainStrip
    COMMAND bash ${reflow_install_tests}/plain_strip_test.sh
      ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${PROJECT_SOURCE_DIR})
  list(APPEND reflow_install_test_names Package.RefusedWithPlainStrip)
  # Two release builds of clean copies of the sources: slower than the rest.
  add_test(NAME Package.TwoCleanBuildsGiveTheSameBytes
    COMMAND bash ${reflow_install_tests}/reproducible_test.sh
      ${PROJECT_SOURCE_DIR} ${REFLOW_RELEASE_DATE})
  # Both install into the build's install_manifest.txt and put it back after.
  set_tests_properties(Install.LayoutKeepsSystemStripFirst Package.DebMatchesInstall
    PROPERTIES RESOURCE_LOCK reflow_install_manifest)
endif()

if(REFLOW_HARDENING AND NOT REFLOW_SANITIZE)
  string(JOIN " " compile_flags ${REFLOW_HARDENING_COMPILE_FLAGS})
  string(JOIN " " link_flags ${REFLOW_HARDENING_LINK_FLAGS})
  add_test(NAME Package.HardeningFlagsAreDebians
    COMMAND bash ${reflow_install_tests}/hardening_flags_test.sh
      "${compile_flags}" "${link_flags}" ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
      $<IF:${reflow_release_config},release,other>)
  list(APPEND reflow_install_test_names Package.HardeningFlagsAreDebians)
endif()

set_tests_properties(${reflow_install_test_names} PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS install
  ENVIRONMENT REFLOW_REQUIRE_TEST_DEPS=${REFLOW_REQUIRE_TEST_DEPS})
if(TEST Package.TwoCleanBuildsGiveTheSameBytes)
  set_tests_properties(Package.TwoCleanBuildsGiveTheSameBytes PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS install
    ENVIRONMENT REFLOW_REQUIRE_TEST_DEPS=${REFLOW_REQUIRE_TEST_DEPS})
endif()
