#!/usr/bin/env bash
# Checks the Debian package that cpack made: its contents, that its declared dependencies bring every library the
# programs and Qt's plugins load, that the unpacked programs run and tell the right version, lintian, and the
# validators of the desktop entry and the AppStream metadata. It unpacks instead of installing: this machine has no
# clean Debian system to install into (no container daemon, no debootstrap chroot).
#
# check_package.sh DEB VERSION APP_ID [BUILT_PROGRAM...]
#   BUILT_PROGRAM: the programs of the build tree; a package older than one of them is stale.
set -uo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 DEB VERSION APP_ID [BUILT_PROGRAM...]" >&2
    exit 2
fi
deb=$1
version=$2
app_id=$3
shift 3

if [ ! -f "$deb" ]; then
    echo "No package at $deb: run cpack first (cpack -G DEB in the build directory, or build the target package)." >&2
    exit 1
fi
for built in "$@"; do
    if [ "$built" -nt "$deb" ]; then
        echo "$deb is older than $built: run cpack again." >&2
        exit 1
    fi
done

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
section() { printf '\n== %s\n' "$*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
package=$(dpkg-deb -f "$deb" Package)
version_re=${version//./\\.}
icon_sizes=(16 24 32 48 64 128 256 512)

section "control fields of $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb -f "$deb" Package Version Architecture Installed-Size Depends Recommends
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"

section "contents"
# The paths of the data archive, without the leading "." and without directories.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/files"
cat "$work/files"
expected=(
    /usr/bin/ondrel_uploader
    /usr/bin/ondrel
    "/usr/share/applications/$app_id.desktop"
    "/usr/share/metainfo/$app_id.metainfo.xml"
    "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
    "/usr/share/doc/$package/copyright"
    "/usr/share/doc/$package/changelog.gz"
    /usr/share/man/man1/ondrel_uploader.1.gz
    /usr/share/man/man1/ondrel.1.gz
)
for size in "${icon_sizes[@]}"; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
for path in "${expected[@]}"; do
    grep -qxF "$path" "$work/files" || fail "missing from the package: $path"
done
if grep -i devservice "$work/files"; then
    fail "the development service is in the package"
fi
if grep -v '^/usr/' "$work/files"; then
    fail "files outside /usr"
fi

dpkg-deb -x "$deb" "$root" || {
    fail "dpkg-deb -x failed"
    exit 1
}
programs=("$root/usr/bin/ondrel_uploader" "$root/usr/bin/ondrel")

section "icons"
for size in "${icon_sizes[@]}"; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    [ -f "$icon" ] || continue
    file -b "$icon" | grep -q "PNG image data, $size x $size," || fail "$icon is not a ${size}x${size} PNG"
done
echo "each PNG has the size of its folder"

section "programs"
for program in "${programs[@]}"; do
    description=$(file -b "$program")
    echo "$(basename "$program"): $description"
    case $description in
    *"pie executable"*", stripped"*) ;;
    *) fail "$(basename "$program") is not a stripped position-independent executable" ;;
    esac
done

section "libraries against the declared dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libsecret-1-0 xdg-utils; do
    grep -Eq "(^|[ ,|])$needed([ ,|(]|\$)" <<<"$depends" || fail "Depends lacks $needed"
done
# Every installed package once: name, what it provides, what it depends on.
dpkg-query -W -f='${db:Status-Status}\t${Package}\t${Provides}\t${Depends}, ${Pre-Depends}\n' |
    awk -F'\t' '$1 == "installed"' >"$work/installed"
# The closure of the declared dependencies among the installed packages: a clause counts through each of its installed
# alternatives, a virtual name through the packages that provide it.
awk -F'\t' -v declared="$depends" '
    function names(list, out,    clauses, alternatives, i, j, n, m, name) {
        n = split(list, clauses, ",")
        for (i = 1; i <= n; i++) {
            m = split(clauses[i], alternatives, "|")
            for (j = 1; j <= m; j++) {
                name = alternatives[j]
                sub(/\(.*/, "", name); gsub(/[ \t]/, "", name); sub(/:.*/, "", name)
                if (name != "") out[name] = 1
            }
        }
    }
    {
        installed[$2] = 1
        dependsOf[$2] = dependsOf[$2] ", " $4
        split("", provided); names($3, provided)
        for (p in provided) providers[p] = providers[p] " " $2
    }
    END {
        split("", queue); split("", start); names(declared, start)
        count = 0
        for (s in start) queue[++count] = s
        for (head = 1; head <= count; head++) {
            name = queue[head]
            if (name in seen) continue
            seen[name] = 1
            if (name in installed) {
                print name
                split("", next_names); names(dependsOf[name], next_names)
                for (x in next_names) if (!(x in seen)) queue[++count] = x
            }
            if (name in providers) {
                k = split(providers[name], real, " ")
                for (i = 1; i <= k; i++) if (!(real[i] in seen)) queue[++count] = real[i]
            }
        }
    }' "$work/installed" | sort -u >"$work/closure"
echo "$(wc -l <"$work/closure") installed packages in their closure"
awk -F'\t' '{ print $2 }' "$work/installed" | sort -u >"$work/installed-names"
# A clause with alternatives is met by whichever is installed; single names only.
awk -v d="$depends" 'BEGIN {
    n = split(d, c, ",")
    for (i = 1; i <= n; i++) if (c[i] !~ /\|/) { sub(/\(.*/, "", c[i]); gsub(/[ \t]/, "", c[i]); sub(/:.*/, "", c[i]); print c[i] }
}' | while read -r name; do
    grep -qxF "$name" "$work/installed-names" || echo "note: $name is declared but not installed here"
done

# Qt loads these at run time; their libraries must come with the declared dependencies too.
qtcore=$(ldd "${programs[0]}" | awk '$1 ~ /^libQt6Core\.so/ { print $3 }')
plugins=()
if [ -n "$qtcore" ]; then
    plugin_dir=$(dirname "$(readlink -f "$qtcore")")/qt6/plugins
    plugins=("$plugin_dir/platforms/libqxcb.so" "$plugin_dir/xcbglintegrations/libqxcb-glx-integration.so"
        "$plugin_dir/xcbglintegrations/libqxcb-egl-integration.so" "$plugin_dir/tls/libqopensslbackend.so")
else
    fail "ondrel_uploader does not load libQt6Core"
fi
: >"$work/libraries"
for object in "${programs[@]}" "${plugins[@]}"; do
    if [ ! -f "$object" ]; then
        fail "missing: $object"
        continue
    fi
    resolved=$(ldd "$object" 2>&1)
    if grep -q "not found" <<<"$resolved"; then
        fail "$(basename "$object"): $(grep "not found" <<<"$resolved" | tr -s '\t ' ' ')"
    fi
    awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$resolved" >>"$work/libraries"
done
for object in "${plugins[@]}"; do [ -f "$object" ] && echo "$object" >>"$work/libraries"; done
sort -u "$work/libraries" -o "$work/libraries"
# dpkg knows each file under the name its package ships it with: the path as ldd gives it or its target, with or
# without the /usr that merged-/usr systems add or drop.
xargs -r readlink -f <"$work/libraries" >"$work/targets"
paste "$work/libraries" "$work/targets" | awk -F'\t' '{
    for (k = 1; k <= 2; k++) {
        print $1 "\t" $k
        if ($k ~ /^\/usr\//) print $1 "\t" substr($k, 5); else print $1 "\t/usr" $k
    }
}' | sort -u >"$work/candidates"
cut -f2 "$work/candidates" | sort -u | xargs -r dpkg-query -S 2>/dev/null >"$work/owners"
# Each library's owners (from "pkg:arch, pkg2: /path" lines), then the verdict against the closure.
awk -F'\t' '
    FILENAME == ARGV[1] { inClosure[$0] = 1; next }
    FILENAME == ARGV[2] {
        i = index($0, ": ")
        if (i == 0 || $0 ~ /^diversion /) next
        path = substr($0, i + 2)
        n = split(substr($0, 1, i - 1), packages, ", ")
        for (j = 1; j <= n; j++) { sub(/:.*/, "", packages[j]); owners[path] = owners[path] " " packages[j] }
        next
    }
    ($2 in owners) {
        n = split(owners[$2], packages, " ")
        for (j = 1; j <= n; j++)
            if (!(($1, packages[j]) in known)) { known[$1, packages[j]] = 1; ownersOf[$1] = ownersOf[$1] " " packages[j] }
    }
    { libraries[$1] = 1 }
    END {
        for (library in libraries) {
            if (!(library in ownersOf)) { print "FAIL: " library " belongs to no installed package"; continue }
            n = split(ownersOf[library], packages, " ")
            ok = 0
            for (j = 1; j <= n; j++) if (packages[j] in inClosure) ok = 1
            if (!ok) print "FAIL: " library " comes from" ownersOf[library] ", which the declared dependencies do not bring"
        }
    }' "$work/closure" "$work/owners" "$work/candidates" >"$work/verdicts"
if [ -s "$work/verdicts" ]; then
    cat "$work/verdicts" >&2
    failures=$((failures + $(wc -l <"$work/verdicts")))
fi
echo "$(wc -l <"$work/libraries") libraries and plugins checked"

section "running the unpacked programs"
home=$work/home
mkdir -p "$home"
# run NAME COMMAND...: the output lands in $work/out; a failure is counted.
run() {
    local name=$1
    shift
    env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
        QT_QPA_PLATFORM=offscreen timeout 60 "$@" >"$work/out" 2>"$work/stderr"
    local status=$?
    if [ $status -ne 0 ]; then
        fail "$name exited with $status: $(cat "$work/stderr")"
        return 1
    fi
}
for program in ondrel_uploader ondrel; do
    if run "$program --version" "$root/usr/bin/$program" --version; then
        line=$(head -n 1 "$work/out")
        echo "$program --version: $line"
        [[ $line =~ ^$program\ $version_re(\ |$) ]] || fail "$program --version does not tell $program $version"
    fi
    if run "$program --help" "$root/usr/bin/$program" --help; then
        [ -s "$work/out" ] || fail "$program --help printed nothing"
        echo "$program --help: $(wc -l <"$work/out") lines"
    fi
done

section "the release in the package's own files"
zcat "$root/usr/share/doc/$package/changelog.gz" | head -n 1 | grep -q "^$package ($version_re)" ||
    fail "the changelog's last entry is not $version"
grep -q "<release version=\"$version_re\"" "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "the metainfo has no release $version"
for page in ondrel_uploader ondrel; do
    zcat "$root/usr/share/man/man1/$page.1.gz" | head -n 1 | grep -q "\"ondrel $version_re\"" ||
        fail "the manual page of $page is not for $version"
done

section "desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"

section "appstreamcli validate --no-net"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "appstreamcli validate"
# The whole tree as well: the metainfo's launchable must name the package's own desktop entry.
appstreamcli validate-tree --no-net "$root" >"$work/tree" || {
    cat "$work/tree"
    fail "appstreamcli validate-tree"
}

section "lintian"
# Warnings are printed, errors fail; informational tags are shown too, since the hardening ones are among them.
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" | tee "$work/lintian"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian found errors"
if grep -E '^[EWI]: [^ ]+: hardening-' "$work/lintian" >/dev/null; then
    fail "lintian sees missing hardening"
fi

echo
if [ $failures -ne 0 ]; then
    echo "$failures check(s) of $(basename "$deb") failed" >&2
    exit 1
fi
echo "$(basename "$deb"): every check passed"
