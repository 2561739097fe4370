# `cmake --install` of the Windows build makes a folder that runs on a machine with nothing installed: the programs,
# the DLLs of the SDK that they import (Qt, QtKeychain, OpenSSL, libcurl, zlib and the compiler's runtime), and the
# Qt plugins a Qt program loads by name at run time. The list is written out rather than read from the programs'
# imports: CMake gives Windows DLL names in lower case, and this file system does not find "qt6core.dll".
include(GNUInstallDirs)

set(ondrel_sdk_dlls Qt6Core Qt6Gui Qt6Network Qt6Widgets libqt6keychain libcurl libcrypto-3-x64 zlib1
    libgcc_s_seh-1 libstdc++-6 libwinpthread-1)
if(ONDREL_WITH_PLAYER)
    list(APPEND ondrel_sdk_dlls Qt6OpenGL Qt6OpenGLWidgets)
endif()
foreach(dll IN LISTS ondrel_sdk_dlls)
    install(FILES ${ONDREL_WINDOWS_SDK}/bin/${dll}.dll DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
endforeach()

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
