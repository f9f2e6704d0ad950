# The Debian package: `cpack -G DEB` in the build folder (or tools/package-deb.sh) makes
# brenlo-tarnway_<version>_<arch>.deb from the install rules: RURazuvir, tarnway, the desktop
# entry and the hicolor icons. dpkg-shlibdeps (dpkg-dev) computes the library dependencies.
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
set(CPACK_PACKAGE_DESCRIPTION
    "RURazuvir (a window) and tarnway (the command line) log in to the maker's cloud service\n"
    "and open a device's KNX link on 127.0.0.1:3671 and its web link on 127.0.0.1:443,\n"
    "relayed through the maker's relay servers.")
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
