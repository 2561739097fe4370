# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC 12, posix thread model, for std::thread).
# The same file builds the Windows SDK (scripts/windows-sdk.sh) and the client against it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ONDREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ONDREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ONDREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ONDREL_MINGW_TRIPLE}-windres)

# ONDREL_WINDOWS_SDK names the cross-built prefix (Qt, OpenSSL, libcurl, QCoro, QtKeychain, zlib); packages are
# looked up there and in the compiler's own sysroot, never on the Linux host.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ONDREL_WINDOWS_SDK)
set(CMAKE_FIND_ROOT_PATH /usr/${ONDREL_MINGW_TRIPLE})
if(ONDREL_WINDOWS_SDK)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${ONDREL_WINDOWS_SDK}")
    list(PREPEND CMAKE_PREFIX_PATH "${ONDREL_WINDOWS_SDK}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's DLLs and ours share one C++ runtime, so it stays in DLLs (libstdc++-6, libgcc_s_seh-1, libwinpthread-1)
# shipped beside the executables rather than linked into each module.
