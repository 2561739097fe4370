# `cmake --install` of the Windows build makes a folder that runs on a machine with nothing installed: the programs,
# the DLLs they load from the SDK (Qt, QCoro, QtKeychain, OpenSSL, libcurl, zlib) and the compiler's runtime DLLs,
# found by reading the executables' imports, and the Qt plugins a Qt program loads by name at run time.
include(GNUInstallDirs)

set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND ${ONDREL_MINGW_TRIPLE}-objdump)

install(RUNTIME_DEPENDENCY_SET ondrel_runtime
    DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client
    DIRECTORIES ${ONDREL_WINDOWS_SDK}/bin
    # Only what the SDK holds; the rest (kernel32, user32, ws2_32, ...) is the system's.
    PRE_INCLUDE_REGEXES "^(Qt6|qt6keychain|libQCoro|libcrypto|libssl|libcurl|zlib1|libgcc_s|libstdc|libwinpthread)"
    PRE_EXCLUDE_REGEXES ".*")

set(ondrel_qt_plugins
    platforms/qwindows.dll
    styles/qwindowsvistastyle.dll
    tls/qschannelbackend.dll tls/qcertonlybackend.dll
    imageformats/qico.dll imageformats/qjpeg.dll imageformats/qgif.dll)
foreach(plugin IN LISTS ondrel_qt_plugins)
    get_filename_component(folder ${plugin} DIRECTORY)
    install(FILES ${ONDREL_WINDOWS_SDK}/plugins/${plugin} DESTINATION ${CMAKE_INSTALL_BINDIR}/${folder}
        COMPONENT client)
endforeach()
