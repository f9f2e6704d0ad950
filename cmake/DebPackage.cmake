# The Debian package: `cpack -G DEB` in the build folder (or tools/package-deb.sh) makes
# brenlo-tarnway_<version>_<arch>.deb from the install rules: RURazuvir, tarnway, the desktop
# entry, the hicolor icons and the user's part of the README. dpkg-shlibdeps (dpkg-dev)
# computes the library dependencies.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/UserDoc.cmake)

# The README's sections for the user of the installed programs; "Ports below 1024 on Linux"
# is where the window's tooltip for a port that needs permission sends the user.
set(RZ_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/brenlo-tarnway)
rz_user_readme(${CMAKE_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/doc/README.md
    "Using the window by keyboard or with a screen reader"
    "Settings"
    "Behind a proxy"
    "Trusting a local certificate authority"
    "Ports below 1024 on Linux"
    "Pointing a KNX tool at the KNX link"
    "Several devices at once"
    "The command-line program `tarnway`"
    "When the network fails"
    "Diagnostics"
    "Safety"
    "When the relay path fails")
install(FILES ${CMAKE_BINARY_DIR}/doc/README.md DESTINATION ${RZ_DOC_DIR})

find_program(RZ_DPKG dpkg)
if(RZ_DPKG)
    execute_process(COMMAND ${RZ_DPKG} --print-architecture
                    OUTPUT_VARIABLE RZ_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
    set(RZ_DEB_ARCH amd64)
endif()

set(CPACK_PACKAGE_NAME brenlo-tarnway)
set(CPACK_PACKAGE_VENDOR brenlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relay client for KNX and web links to remote devices")
# One string: set() with several would join them with ";", which would show in the text.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "RURazuvir (a window) and tarnway (the command line) log in to the maker's cloud service\n"
    "and open devices' links on this computer, relayed through the maker's relay servers.\n"
    "Each device listens on a loopback address of its own (127.0.0.1 for the first, then\n"
    "127.0.0.2, ...): its KNX link on UDP and TCP port 3671, its web link on TCP port 443.\n"
    "Diagnostics go to a file with --log-file. The user's guide is in\n"
    "/usr/share/doc/brenlo-tarnway/README.md.")
set(CPACK_PACKAGE_CONTACT "brenlo <support@brenlo.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${RZ_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RZ_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Qt platform plug-in for a desktop is loaded at run time, so no link shows it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_GENERATOR DEB)
# The package holds two programs; packing must not first build every test and benchmark
# (cpack builds "preinstall", which otherwise depends on "all"). Build the programs before.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
