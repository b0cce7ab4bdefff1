# Installation, the binary archive and the Debian package.
#
# cmake --install build --prefix DIR puts the server at DIR/bin/veltrane and
# the command that manages its catalogue beside it, at
# DIR/bin/veltrane-catalogue. libcurl (libcurl.so.4) and libidn2
# (libidn2.so.0) are loaded from the system at run time; libstdc++ is linked
# into both.
#
# cpack (run in the build directory) writes:
# - veltrane-VERSION-Linux-ARCH.tar.gz: bin/veltrane, bin/veltrane-catalogue
#   and share/doc/veltrane/ (README, docs, the example catalogue), unpacked
#   and run wherever the user can write;
# - veltrane_VERSION_ARCH.deb, when dpkg-shlibdeps (package dpkg-dev) is
#   found: the same files under /usr, and /usr/share/doc/veltrane/copyright
#   and changelog.gz.
#   Its Depends names libcurl4 (OpenSSL's flavour, at least the version built
#   against) and libidn2-0, which no scan of the executables can see since
#   both are loaded with dlopen; dpkg-shlibdeps adds what they link (libc6).
install(TARGETS veltrane veltrane-catalogue RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/veltrane)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/veltrane/docs
        FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION share/doc/veltrane/examples)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME veltrane)
set(CPACK_PACKAGE_VENDOR veltrane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_SYSTEM_NAME "Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_FILE_NAME "veltrane-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_STRIP_FILES ON)

find_program(VELTRANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELTRANE_DPKG_SHLIBDEPS)
  list(APPEND CPACK_GENERATOR DEB)
else()
  message(STATUS "cpack: no dpkg-shlibdeps (package dpkg-dev), so no .deb: the archive only")
endif()
set(VELTRANE_PACKAGE_MAINTAINER "veltrane maintainers <maintainers@veltrane.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # veltrane_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELTRANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "An MCP host (Claude Desktop, VS Code, Cursor...) starts veltrane as a child
process and speaks JSON-RPC with it over standard input and output. Each
entry of its catalogue, api.json, describes one HTTP API and is offered as
one tool; calling it sends one HTTP request and returns the response.
veltrane-catalogue lists, adds, removes and checks entries from a shell, and
imports them from OpenAPI and Swagger descriptions.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= ${CURL_VERSION_STRING}), libidn2-0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)  # the authorities HTTPS calls trust
# The .deb's own documents, in BUILD/debian-doc/: the copyright file and the
# changelog.gz that Debian expects of a package of its own (dated by
# SOURCE_DATE_EPOCH when set, for a reproducible package). Read by cpack once
# per generator, so the archive holds what it always held.
set(VELTRANE_DEBIAN_DOC_DIR ${PROJECT_BINARY_DIR}/debian-doc)
string(TIMESTAMP VELTRANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${VELTRANE_DEBIAN_DOC_DIR}/copyright
               COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian-changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/debian-changelog
                OUTPUT_FILE ${VELTRANE_DEBIAN_DOC_DIR}/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/cmake/VeltranePackageGenerators.cmake.in
               ${PROJECT_BINARY_DIR}/VeltranePackageGenerators.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/VeltranePackageGenerators.cmake)
include(CPack)
