# The Windows test programs run under wine: CTest starts every test whose command is a target of this project through
# CMAKE_CROSSCOMPILING_EMULATOR, a script that sets up wine's environment and then runs the program.

# Debian's wine package puts wine on the PATH; wine64 alone keeps its loader in /usr/lib/wine.
find_program(ONDREL_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT ONDREL_WINE)
    message(FATAL_ERROR "The Windows tests run under wine: install the Debian package wine (scripts/setup-debian.sh)")
endif()
get_filename_component(ondrel_wine_dir ${ONDREL_WINE} DIRECTORY)
find_program(ONDREL_WINESERVER NAMES wineserver PATHS ${ondrel_wine_dir} /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)

set(ondrel_wine_root ${CMAKE_BINARY_DIR}/wine)
file(MAKE_DIRECTORY ${ondrel_wine_root}/home)
# One prefix for the build tree, made by whichever test comes first while the others wait on a lock. No Mono or Gecko
# installers, no menu entries; the tests draw offscreen, so no X display either (ONDREL_WINE_DISPLAY gives one to a
# run that wants windows on a screen). The SDK's DLLs and the build's own are found through WINEPATH, Qt's plugins
# through QT_PLUGIN_PATH (wine shows the Linux root as drive Z:).
set(ONDREL_WINE_RUN ${ondrel_wine_root}/run)
file(WRITE ${ONDREL_WINE_RUN} "#!/bin/sh
export WINEPREFIX='${ondrel_wine_root}/prefix'
export HOME='${ondrel_wine_root}/home'
export WINEDEBUG=\${WINEDEBUG:--all}
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
export WINEPATH='Z:${ONDREL_WINDOWS_SDK}/bin;Z:${CMAKE_BINARY_DIR}/bin'
export QT_PLUGIN_PATH='Z:${ONDREL_WINDOWS_SDK}/plugins'
unset WAYLAND_DISPLAY
if [ -n \"\$ONDREL_WINE_DISPLAY\" ]; then export DISPLAY=\"\$ONDREL_WINE_DISPLAY\"; else unset DISPLAY; fi
if [ ! -f \"\$WINEPREFIX/.ready\" ]; then
    (
        flock 9
        if [ ! -f \"\$WINEPREFIX/.ready\" ]; then
            '${ONDREL_WINE}' wineboot.exe --init >/dev/null 2>&1 && '${ONDREL_WINESERVER}' -w && touch \"\$WINEPREFIX/.ready\"
        fi
    ) 9>'${ondrel_wine_root}/prefix.lock'
fi
exec '${ONDREL_WINE}' \"\$@\"
")
file(CHMOD ${ONDREL_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ONDREL_WINE_RUN})
