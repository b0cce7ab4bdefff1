# Installation and the binary archive.
#
# cmake --install build --prefix DIR puts the server at DIR/bin/veltrane and
# the command that manages its catalogue beside it, at
# DIR/bin/veltrane-catalogue. The server keeps its catalogue, api.json, beside
# its executable and creates it on first start, so DIR must be writable by the
# user who runs it (for example ~/.local/share/veltrane). libcurl
# (libcurl.so.4) is loaded from the system at run time by the server only;
# libstdc++ is linked into both.
#
# cpack (run in the build directory) writes veltrane-VERSION-Linux-ARCH.tar.gz:
# bin/veltrane, bin/veltrane-catalogue and share/doc/veltrane/ (README, docs,
# the example catalogue), unpacked and run wherever the user can write.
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
include(CPack)
