# The Debian package: `cpack -G DEB` in a build of the reporter, as
# ./scripts/package does. CPack writes the control file; Depends is computed
# from the binary's shared libraries by dpkg-shlibdeps (dpkg-dev, file), and
# names what the library loads at run time.

set(CPACK_PACKAGE_NAME audio-census)
set(CPACK_PACKAGE_VENDOR "The audio-census developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "reports which processes use audio and which record, as JSON lines")
set(CPACK_PACKAGE_DESCRIPTION
  "audio-census is a small reporter that a host application starts as a child
process. Every 2 seconds it writes one line of compact JSON on standard output:
which processes the audio server (PipeWire) lists as audio clients, and for
each its pid, application identifier, executable path and whether it is
running audio input. It exits as soon as its standard input closes, so it
never outlives its host.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "The audio-census developers <audio-census@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpipewire loads its client config (pipewire-bin) and its protocol
# modules (libpipewire-0.3-modules) at run time, which dpkg-shlibdeps cannot
# see: without them the reporter cannot make a context and exits 1. Debian's
# own PipeWire clients depend on the pipewire package for the same reason.
set(CPACK_DEBIAN_PACKAGE_DEPENDS pipewire)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Whatever the umask of the machine that builds it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# Debian's two files beside the docs: the license in Debian's copyright
# format (the MIT license is "Expat" there) and a changelog compressed as
# Debian wants it (gzip -9n: no name, no time stamp). They belong to the
# package only, so `cmake --install` leaves them out.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license}")
set(copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" license_text "${license}")
string(REGEX REPLACE "\n+$" "" license_text "${license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n" "\n " license_text "${license_text}")
file(WRITE ${CMAKE_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: audio-census

Files: *
Copyright: ${copyright_holder}
License: Expat
 ${license_text}
")

# The changelog's date is the last commit's, so that a rebuild of one
# commit gives the same file.
execute_process(COMMAND git log -1 --format=%aD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE AUDIO_CENSUS_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT AUDIO_CENSUS_RELEASE_DATE)
  string(TIMESTAMP AUDIO_CENSUS_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in
  ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian)
add_custom_target(debian_changelog ALL
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright
              ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# The package holds the ordinary install and Debian's files.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};audio-census;Unspecified;/"
  "${CMAKE_BINARY_DIR};audio-census;debian;/")

include(CPack)
