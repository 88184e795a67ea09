# Tests of the install, the manual pages and the Debian package. They are
# registered here, after the install rules, because they need the layout
# those rules chose. A test that lacks a tool it needs (groff, dpkg-deb,
# dpkg-shlibdeps) exits 77 and is reported as skipped, with the reason.

set(reflow_install_tests ${PROJECT_SOURCE_DIR}/tests/install)

add_test(NAME Install.LayoutKeepsSystemStripFirst
  COMMAND bash ${reflow_install_tests}/install_test.sh
    ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
    ${CMAKE_INSTALL_BINDIR} ${REFLOW_STRIP_DESTINATION}
    ${CMAKE_INSTALL_MANDIR} ${REFLOW_STRIP_MANDIR}
    ${REFLOW_INSTALL_PLAIN_STRIP})

add_test(NAME ManPage.korandel
  COMMAND bash ${reflow_install_tests}/man_page_test.sh
    ${PROJECT_SOURCE_DIR}/man/korandel.1 $<TARGET_FILE:korandel> crlf
    KORANDEL ${PROJECT_SOURCE_DIR}/README.md)
add_test(NAME ManPage.strip
  COMMAND bash ${reflow_install_tests}/man_page_test.sh
    ${PROJECT_SOURCE_DIR}/man/strip.1 $<TARGET_FILE:strip> crcrlf
    "STRIP   " ${PROJECT_SOURCE_DIR}/README.md)

add_test(NAME Package.DebMatchesInstall
  COMMAND bash ${reflow_install_tests}/package_test.sh
    ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR}
    ${CPACK_PACKAGING_INSTALL_PREFIX} ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}
    "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")

set_tests_properties(
  Install.LayoutKeepsSystemStripFirst ManPage.korandel ManPage.strip
  Package.DebMatchesInstall
  PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# Both install into the build's install_manifest.txt and put it back after.
set_tests_properties(Install.LayoutKeepsSystemStripFirst Package.DebMatchesInstall
  PROPERTIES RESOURCE_LOCK reflow_install_manifest)
