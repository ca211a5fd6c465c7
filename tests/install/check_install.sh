#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what the system will
# read there: the launcher and the metainfo pass their validators, the
# launcher's icon is installed, and GIO, which desktops ask for
# a link's handler, names the launcher for each of its link schemes.
# Usage: check_install.sh <cmake> <build folder> <work folder> <application id>
set -euo pipefail
cmake=$1 build=$2 work=$3 id=$4

fail() { echo "check_install: $*" >&2; exit 1; }

rm -rf "$work"
# A space in the prefix checks that the launcher quotes its program's path.
prefix="$work/pre fix"
env -u DESTDIR "$cmake" --install "$build" --prefix "$prefix" >/dev/null

launcher="$prefix/share/applications/$id.desktop"
desktop-file-validate "$launcher"
# The tree form also finds the metainfo where software centres look for it
# and checks that the launcher it names is installed.
appstreamcli validate-tree --no-net --strict --explain "$prefix"

value() { sed -n "s/^$1=//p" "$launcher"; }
icon="$prefix/share/icons/hicolor/scalable/apps/$(value Icon).svg"
[[ -s "$icon" ]] || fail "no icon at $icon"
grep -q '<svg' "$icon" || fail "$icon is no SVG"

# GIO takes the program from the Exec line as a shell would split it, and
# passes over a launcher whose program is missing.
isolated=(env -i PATH=/usr/bin:/bin HOME="$work/home"
          XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share"
          XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config")
schemes=$(value MimeType | tr ';' '\n' | sed -n 's|^x-scheme-handler/||p')
[[ -n "$schemes" ]] || fail "$launcher handles no link scheme"
for scheme in $schemes; do
  grep -q "^x-scheme-handler/$scheme=.*$id.desktop" "$prefix/share/applications/mimeinfo.cache" ||
    fail "the MIME cache names no handler for $scheme links"
  handlers=$("${isolated[@]}" gio mime "x-scheme-handler/$scheme")
  grep -q "$id.desktop" <<<"$handlers" || fail "GIO hands $scheme links to no launcher: $handlers"
done

# The installed program finds its window library: without a display the
# window system itself refuses to start, after the library has loaded.
started=$(env -i PATH=/usr/bin:/bin HOME="$work/home" CORVANDEL_LOGIN_PATH=1 \
          "$prefix/bin/corvandel-desktop" --project "$work" 2>&1 || true)
if grep -q "window library" <<<"$started"; then fail "the installed program cannot load its window: $started"; fi

# The engine's command-line program lies beside the executable, where the
# desktop looks for it.
[[ -x "$prefix/bin/corvandel" ]] || fail "no corvandel beside corvandel-desktop in $prefix/bin"
