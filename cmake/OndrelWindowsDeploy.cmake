# `cmake --install` on Windows makes a folder that runs on a machine with nothing installed: the program, the DLLs
# vcpkg built for it (X_VCPKG_APPLOCAL_DEPS_INSTALL in the windows-msvc preset copies them beside each installed
# executable), libmpv from its development archive, the MSVC runtime, and Qt's plugins through windeployqt.
include(GNUInstallDirs)

install(FILES ${ONDREL_LIBMPV_DLL} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)

set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
set(CMAKE_INSTALL_SYSTEM_RUNTIME_COMPONENT client)
include(InstallRequiredSystemLibraries)

# Qt's own tool target when its package exports one; otherwise next to qmake (tools/Qt6/bin under vcpkg).
set(ondrel_qt_tool_dirs "")
foreach(tool Qt6::windeployqt Qt6::qmake)
    if(TARGET ${tool})
        foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO)
            get_target_property(location ${tool} ${property})
            if(location)
                get_filename_component(directory "${location}" DIRECTORY)
                list(APPEND ondrel_qt_tool_dirs "${directory}")
            endif()
        endforeach()
    endif()
endforeach()
find_program(ONDREL_WINDEPLOYQT windeployqt HINTS ${ondrel_qt_tool_dirs} "${Qt6_DIR}/../../tools/Qt6/bin" REQUIRED)
install(CODE "
    execute_process(
        COMMAND \"${ONDREL_WINDEPLOYQT}\" --release --no-translations --no-compiler-runtime
                \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ondrel_uploader.exe\"
        COMMAND_ERROR_IS_FATAL ANY)
" COMPONENT client)
