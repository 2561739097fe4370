# The Windows test programs run under wine: CTest starts every test whose command is a target of this project through
# CMAKE_CROSSCOMPILING_EMULATOR, a script that sets up wine's environment and then runs the program.

# Debian's wine package puts wine on the PATH; wine64 alone keeps its loader in /usr/lib/wine.
find_program(ONDREL_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(ONDREL_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT ONDREL_WINE OR NOT ONDREL_WINESERVER)
    message(FATAL_ERROR "The Windows tests run under wine: install the Debian package wine (scripts/setup-debian.sh)")
endif()

set(ondrel_wine_root ${CMAKE_BINARY_DIR}/wine)
file(MAKE_DIRECTORY ${ondrel_wine_root}/home)
# wine hands no QT_ variable of the Linux environment to Windows programs (so that the host's Qt settings do not leak
# into them), but it does give them the variables of the prefix's registry: Qt's settings for the tests go there.
# Tests draw offscreen; the SDK's plugins are found by path, and Qt's messages and test reports go to standard
# error rather than to the debugger's output, which nobody reads here.
# The programs switch off Qt's regular-expression JIT on Windows themselves (core/process_setup.h); test programs
# start through Qt Test's main, so the prefix does it for them.
set(ondrel_wine_environment
    "QT_QPA_PLATFORM=offscreen"
    "QT_ENABLE_REGEXP_JIT=0"
    "QT_PLUGIN_PATH=Z:${ONDREL_WINDOWS_SDK}/plugins"
    "QT_FORCE_STDERR_LOGGING=1")
set(ondrel_wine_registry "")
foreach(variable IN LISTS ondrel_wine_environment)
    string(REGEX MATCH "^[^=]+" name "${variable}")
    string(REGEX REPLACE "^[^=]+=" "" value "${variable}")
    string(APPEND ondrel_wine_registry
        "        '${ONDREL_WINE}' reg.exe add 'HKCU\\Environment' /f /v '${name}' /d '${value}' </dev/null >/dev/null 2>&1 9>&- &&\n")
endforeach()
string(MD5 ondrel_wine_settings "${ondrel_wine_environment}")
# One prefix for the build tree, made (or brought up to these settings) by whichever test comes first while the others
# wait on a lock. No Mono or Gecko installers, no menu entries; no X display either (ONDREL_WINE_DISPLAY gives one to
# a run that shows windows, such as the screenshots, which also takes a prefix of its own through ONDREL_WINEPREFIX:
# a prefix whose desktop was started without a display shows no window). The SDK's DLLs and the build's own are found through WINEPATH
# (wine shows the Linux root as drive Z:).
set(ONDREL_WINE_RUN ${ondrel_wine_root}/run)
file(WRITE ${ONDREL_WINE_RUN} "#!/bin/sh
export WINEPREFIX=\"\${ONDREL_WINEPREFIX:-${ondrel_wine_root}/prefix}\"
export HOME='${ondrel_wine_root}/home'
export WINEDEBUG=\${WINEDEBUG:--all}
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
export WINEPATH='Z:${ONDREL_WINDOWS_SDK}/bin;Z:${CMAKE_BINARY_DIR}/bin'
unset WAYLAND_DISPLAY
if [ -n \"\$ONDREL_WINE_DISPLAY\" ]; then export DISPLAY=\"\$ONDREL_WINE_DISPLAY\"; else unset DISPLAY; fi
ready=\"\$WINEPREFIX/.ready-${ondrel_wine_settings}\"
# The first wine program of a session also starts wine's own services (explorer, services, device drivers), which
# inherit its standard output and error and keep them open long after it ended, so CTest would wait for the end of a
# test's output forever. Under the lock, a throw-away program with no output starts them (and the wine server, kept
# for a minute after the last program) before the real one; eight tests starting at once wait for it.
(
    flock 9
    if [ ! -f \"\$ready\" ]; then
        '${ONDREL_WINE}' wineboot.exe --init </dev/null >/dev/null 2>&1 9>&- &&
${ondrel_wine_registry}        rm -f \"\$WINEPREFIX\"/.ready-* && touch \"\$ready\"
    fi
    '${ONDREL_WINESERVER}' -p60 </dev/null >/dev/null 2>&1 9>&- || true
    '${ONDREL_WINE}' cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
) 9>\"\$WINEPREFIX.lock\"
exec '${ONDREL_WINE}' \"\$@\"
")
file(CHMOD ${ONDREL_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ONDREL_WINE_RUN})
