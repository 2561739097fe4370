# The Linux desktop integration of the client (desktop entry, icons, AppStream metadata, manual pages, copyright and
# changelog) and its Debian package, made by CPack: `cpack -G DEB` in the build tree or the `package` target.
# The package holds the install component "client" only: ondrel_uploader and ondrel with the files below.
# ondrel-devservice installs as the component "devservice" and stays out of it.
if(WIN32 OR APPLE)
    return()
endif()

include(GNUInstallDirs)

set(ONDREL_APP_ID example.kelvane.OndrelUploader)
set(ONDREL_DEB_NAME ondrel)
# The date of this version's release, as in packaging/linux/changelog and the metainfo's release entry.
set(ONDREL_RELEASE_DATE 2026-12-18)

set(linux_sources ${PROJECT_SOURCE_DIR}/packaging/linux)
set(linux_build ${CMAKE_BINARY_DIR}/packaging/linux)

install(FILES ${linux_sources}/${ONDREL_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(FILES ${linux_sources}/${ONDREL_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)
# The PNGs are rendered once from the SVG by packaging/linux/make-icons.sh and committed.
foreach(size 16 24 32 48 64 128 256 512)
    install(FILES ${linux_sources}/icons/${size}x${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME ${ONDREL_APP_ID}.png COMPONENT client)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/host/resources/ondrel_uploader.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME ${ONDREL_APP_ID}.svg COMPONENT client)

# Debian wants manual pages and the changelog compressed with gzip -9n (no name or time stamp in the header, so the
# same sources give the same bytes). gzip is part of every Debian system.
find_program(ONDREL_GZIP gzip REQUIRED)
configure_file(${linux_sources}/man/ondrel_uploader.1.in ${linux_build}/ondrel_uploader.1 @ONLY)
configure_file(${linux_sources}/man/ondrel.1.in ${linux_build}/ondrel.1 @ONLY)
configure_file(${linux_sources}/changelog ${linux_build}/changelog COPYONLY)
foreach(file ondrel_uploader.1 ondrel.1 changelog)
    execute_process(COMMAND ${ONDREL_GZIP} -9nkf ${linux_build}/${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${linux_build}/ondrel_uploader.1.gz ${linux_build}/ondrel.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${linux_sources}/copyright ${linux_build}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ONDREL_DEB_NAME} COMPONENT client)

# The package needs dpkg (its architecture, dpkg-shlibdeps); elsewhere `cmake --install` still works.
find_program(ONDREL_DPKG dpkg)
if(NOT ONDREL_DPKG)
    if(ONDREL_PACKAGE_CHECK)
        message(FATAL_ERROR "ONDREL_PACKAGE_CHECK needs a Debian system (dpkg, dpkg-shlibdeps, lintian)")
    endif()
    message(STATUS "No dpkg: the Debian package is not configured")
    return()
endif()
execute_process(COMMAND ${ONDREL_DPKG} --print-architecture
    OUTPUT_VARIABLE ONDREL_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(CPACK_GENERATOR DEB)
# Only the client component, in one package without a component suffix.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};client;/")
set(CPACK_PACKAGE_NAME ${ONDREL_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvane)
set(CPACK_PACKAGE_CONTACT "Kelvane Ondrel team <ondrel@kelvane.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://kelvane.example/ondrel/)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload client for capture sessions of a data-collection service")
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

set(CPACK_DEBIAN_PACKAGE_NAME ${ONDREL_DEB_NAME})
# The extended description; the summary above becomes its first line. (Not CPACK_PACKAGE_DESCRIPTION_FILE: CPack
# escapes that file's apostrophes as XML.)
file(READ ${linux_sources}/description.txt CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ONDREL_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps derives the libraries' packages from the programs. Added to them, what the programs use without
# linking it:
# - libsecret-1-0: QtKeychain loads libsecret at run time (QLibrary "secret-1") to keep the session token in the
#   desktop's Secret Service; without it the token lasts only for the run.
# - xdg-utils: the minimum-version screen runs xdg-open to open the download page, the only way past that screen.
# Qt's own plugins need nothing more on Debian 12: the xcb platform plugin and its GLX/EGL integrations ship in
# libqt6gui6, the OpenSSL TLS backend in libqt6network6 (qt6-qpa-plugins only has the VNC and TUIO plugins). The
# package check verifies this against the installed system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, xdg-utils")
# Better with, not broken without: the Noto CJK fonts for the Chinese texts (the default language), a Secret Service
# to keep the token across runs (the same choice libqt6keychain1 recommends), and Mesa's DRI drivers for the OpenGL
# video surfaces of the preview.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, gnome-keyring | kwalletmanager, libgl1-mesa-dri")

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/" "[.]swp$")

include(CPack)

set(ONDREL_DEB_FILE ${CMAKE_BINARY_DIR}/${ONDREL_DEB_NAME}_${PROJECT_VERSION}_${ONDREL_DEB_ARCHITECTURE}.deb)
if(ONDREL_PACKAGE_CHECK)
    enable_testing()
    add_test(NAME package_check
        COMMAND ${PROJECT_SOURCE_DIR}/tests/package/check_package.sh
            ${ONDREL_DEB_FILE} ${PROJECT_VERSION} ${ONDREL_APP_ID}
            $<TARGET_FILE:ondrel_uploader> $<TARGET_FILE:ondrel>)
    set_tests_properties(package_check PROPERTIES LABELS package TIMEOUT 600)
endif()
