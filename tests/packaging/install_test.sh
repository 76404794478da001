#!/usr/bin/env bash
# An administrator's install of a built tree: `cmake --install` into a
# temporary DESTDIR with the default prefix. Checks the installed files and
# their modes against the list below, that the install manifest holds
# exactly those files and nothing built from testing/, and that the unit and
# the desktop entry pass their validators (systemd-analyze verify,
# desktop-file-validate).
#
#   install_test.sh BUILD_DIR TEST_ONLY_FILES
# TEST_ONLY_FILES: the file names of every target built from testing/, one a
# line. Exit 77 (skipped) when a validator is missing outside CI.
set -uo pipefail

build=$1
test_only_files=$2
prefix=/usr/local

# What an install holds besides the resources: mode and path under DESTDIR.
# A shipped program adds its line here when its folder calls
# krv_install_program.
expected=(
  "755 usr/local/bin/krv-extensiond"
  "755 usr/local/bin/krv-vpnctl"
  "755 usr/local/bin/krv-evtdump"
  "755 usr/local/bin/krv-appctl"
  "755 usr/local/bin/krv-app"
  "644 usr/local/lib/krv/krv-app-web.so"
  "644 usr/local/lib/systemd/system/krv-extensiond.service"
  "644 usr/local/share/applications/krv-app.desktop"
  "644 usr/local/share/icons/hicolor/scalable/apps/krv-app.svg"
  "644 usr/local/share/krv/install.manifest.template"
)
resources=usr/local/share/krv/Resources
# The one shared object an install holds: krv-app's SAML window, a module it
# loads itself from <prefix>/lib/krv (never a library others link).
app_module=usr/local/lib/krv/krv-app-web.so

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (CI must have it: scripts/bootstrap installs it)"
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}

for tool in systemd-analyze desktop-file-validate; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/bootstrap installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/dest

if ! DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

# Every installed file with its mode; symbolic links and special files are
# not expected at all.
(cd "$dest" && find . -mindepth 1 ! -type d -printf '%y %m %P\n') | sort >"$work/installed"
while read -r kind mode path; do
  [ "$kind" = f ] || fail "$path is not a regular file ($kind)"
done <"$work/installed"
awk '{ print $2 " " $3 }' "$work/installed" >"$work/found"

# The resources: each one a copy of the build's, 0644; the message catalogue among them.
grep " $resources/" "$work/found" >"$work/found-resources" || true
while read -r mode path; do
  [ "$mode" = 644 ] || fail "$path has mode $mode, not 644"
  cmp -s "$dest/$path" "$build/share/krv/Resources/${path#"$resources/"}" ||
    fail "$path is not the build's resource"
done <"$work/found-resources"
grep -qx "644 $resources/Messages.plist" "$work/found" || fail "the message catalogue $resources/Messages.plist is missing"

# Everything else: exactly the list, with its modes.
grep -v " $resources/" "$work/found" | sort >"$work/found-rest"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
while read -r line; do fail "unexpected: $line"; done < <(comm -13 "$work/expected" "$work/found-rest")
while read -r line; do fail "missing (or another mode): $line"; done < <(comm -23 "$work/expected" "$work/found-rest")

# The install manifest: the same files (with or without DESTDIR in front),
# and nothing test-only among them.
manifest=$build/install_manifest.txt
if [ ! -s "$manifest" ]; then
  fail "no install manifest $manifest"
else
  sed -e "s|^$dest||" -e 's|^/||' "$manifest" | sort >"$work/manifest"
  awk '{ print $2 }' "$work/found" | sort >"$work/found-paths"
  while read -r line; do fail "in the manifest but not installed: $line"; done < <(comm -23 "$work/manifest" "$work/found-paths")
  while read -r line; do fail "installed but not in the manifest: $line"; done < <(comm -13 "$work/manifest" "$work/found-paths")
  [ -s "$test_only_files" ] || fail "no list of testing/'s files in $test_only_files"
  while read -r path; do
    name=${path##*/}
    if grep -qxF "$name" "$test_only_files"; then fail "installs a file built from testing/: $path"; fi
    [ "$path" = "$app_module" ] && continue
    case "$name" in
      *.a | *.so | *.so.* | *_tests | fuzz_replay_*) fail "installs a library or test program: $path" ;;
    esac
  done <"$work/manifest"
fi

# The desktop entry: valid, its icon installed under the name it gives, and
# the application's OIDC callback scheme handled by it.
entry=$dest$prefix/share/applications/krv-app.desktop
if [ -f "$entry" ]; then
  if ! out=$(desktop-file-validate "$entry" 2>&1) || [ -n "$out" ]; then
    fail "desktop-file-validate: $out"
  fi
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$dest$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the entry's icon '$icon' is not installed"
  grep -q '^MimeType=.*x-scheme-handler/com\.korvalis\.strandway;' "$entry" ||
    fail "the entry does not handle the OIDC callback scheme"
  grep -qx 'Exec=krv-app %u' "$entry" || fail "the entry does not pass the callback address to krv-app"
fi

unit_in_dest=$dest$prefix/lib/systemd/system/krv-extensiond.service
if [ -f "$unit_in_dest" ]; then
  grep -qx "ExecStart=$prefix/bin/krv-extensiond" "$unit_in_dest" || fail "the unit does not start $prefix/bin/krv-extensiond"
fi

# The unit through systemd's own checks. They look for the program it
# starts, so it is verified from a second install whose prefix is real; the
# unit follows the prefix given at install time.
if ! cmake --install "$build" --prefix "$work/prefix" >"$work/install2.log" 2>&1; then
  cat "$work/install2.log"
  fail "cmake --install --prefix $work/prefix"
else
  unit=$work/prefix/lib/systemd/system/krv-extensiond.service
  grep -qx "ExecStart=$work/prefix/bin/krv-extensiond" "$unit" || fail "the unit does not follow the install prefix"
  # verify exits 0 on unknown keys and bad values and only says so: any line
  # about the unit is a failure. Other units' complaints are not ours.
  status=0
  out=$(systemd-analyze verify "$unit" 2>&1) || status=$?
  ours=$(grep -F krv-extensiond <<<"$out")
  if [ "$status" -ne 0 ] || [ -n "$ours" ]; then
    fail "systemd-analyze verify (status $status): ${ours:-$out}"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s); installed:"
  cat "$work/found"
  exit 1
fi
echo "install: $(wc -l <"$work/found") files as expected; unit and desktop entry valid"
