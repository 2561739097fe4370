# The Windows build made on Linux with cmake/mingw-w64.cmake against the cross-built SDK (scripts/windows-sdk.sh).

if(NOT ONDREL_WINDOWS_SDK OR NOT EXISTS "${ONDREL_WINDOWS_SDK}/.complete")
    message(FATAL_ERROR "No Windows SDK at ONDREL_WINDOWS_SDK='${ONDREL_WINDOWS_SDK}': build it with "
        "scripts/windows-sdk.sh")
endif()

# Qt's build tools (moc, rcc, uic) are the Linux host's, of the same Qt version as the SDK.
set(QT_HOST_PATH /usr CACHE PATH "Qt host tools")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Qt host tools' CMake files")

# Boost.Asio/Beast and nlohmann::json are headers only and come from the host's Debian packages. A folder of links
# shows the cross compiler just those, never the rest of /usr/include.
set(ondrel_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ondrel_host_headers}/include ${ondrel_host_headers}/share/cmake)
foreach(link IN ITEMS include/boost include/nlohmann share/cmake/nlohmann_json)
    if(NOT EXISTS ${ondrel_host_headers}/${link})
        string(REGEX REPLACE "^include/" "/usr/include/" target ${link})
        string(REGEX REPLACE "^share/" "/usr/share/" target ${target})
        file(CREATE_LINK ${target} ${ondrel_host_headers}/${link} SYMBOLIC)
    endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${ondrel_host_headers})
list(APPEND CMAKE_PREFIX_PATH ${ondrel_host_headers})
# The host's Boost ships a CMake package for Linux only; FindBoost reads the headers' version instead.
set(Boost_NO_BOOST_CMAKE ON)

# Every DLL and program in one folder, as they are shipped, so each program finds the others' DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
