# libmpv as the target ondrel_mpv. Linux and the BSDs find it with pkg-config; Windows has no mpv port in vcpkg, so
# there it comes from the libmpv development archive: ONDREL_LIBMPV_DIR holds include/mpv/*.h, the import library
# (mpv.lib for MSVC, libmpv.dll.a for mingw) and libmpv-2.dll.
add_library(ondrel_mpv INTERFACE)

if(WIN32)
    set(ONDREL_LIBMPV_DIR "" CACHE PATH "Unpacked libmpv development archive (include/, mpv.lib, libmpv-2.dll)")
    find_path(ONDREL_LIBMPV_INCLUDE_DIR mpv/render_gl.h HINTS ${ONDREL_LIBMPV_DIR} PATH_SUFFIXES include
        NO_DEFAULT_PATH)
    find_library(ONDREL_LIBMPV_IMPLIB NAMES mpv libmpv.dll.a HINTS ${ONDREL_LIBMPV_DIR} PATH_SUFFIXES lib
        NO_DEFAULT_PATH)
    find_file(ONDREL_LIBMPV_DLL NAMES libmpv-2.dll mpv-2.dll HINTS ${ONDREL_LIBMPV_DIR} PATH_SUFFIXES bin
        NO_DEFAULT_PATH)
    if(NOT ONDREL_LIBMPV_INCLUDE_DIR OR NOT ONDREL_LIBMPV_IMPLIB OR NOT ONDREL_LIBMPV_DLL)
        message(FATAL_ERROR "libmpv not found under ONDREL_LIBMPV_DIR='${ONDREL_LIBMPV_DIR}': it needs "
            "include/mpv/render_gl.h, mpv.lib (see docs/windows.md for making it from mpv.def) and libmpv-2.dll")
    endif()
    add_library(ondrel_libmpv SHARED IMPORTED)
    set_target_properties(ondrel_libmpv PROPERTIES
        IMPORTED_LOCATION ${ONDREL_LIBMPV_DLL}
        IMPORTED_IMPLIB ${ONDREL_LIBMPV_IMPLIB}
        INTERFACE_INCLUDE_DIRECTORIES ${ONDREL_LIBMPV_INCLUDE_DIR})
    target_link_libraries(ondrel_mpv INTERFACE ondrel_libmpv)
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
    target_link_libraries(ondrel_mpv INTERFACE PkgConfig::MPV)
endif()
