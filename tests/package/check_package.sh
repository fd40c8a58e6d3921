#!/usr/bin/env bash
# Builds the Debian package from a build tree with cpack, unpacks it into a
# temporary folder with dpkg-deb -x and checks it: its control fields and
# contents, that the programs are stripped and run, that every library they
# link is covered by Depends, and that lintian and mandoc find nothing wrong.
# Nothing is installed into the host.
#
#   check_package.sh BUILD_DIR VERSION
set -euo pipefail

BUILD="$1" VERSION="$2"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# make test installs lintian and mandoc first; a bare ctest run on a machine
# without them reports the check as skipped rather than failed.
for tool in lintian mandoc; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/install-deps --packaging installs it)"; exit 77; }
done
for tool in cpack dpkg-deb dpkg readelf python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

T="$(mktemp -d /tmp/twk-package-XXXXXX)"
trap 'rm -rf "$T"' EXIT

# cpack runs the build tree's install rules into its own staging folder; the
# build tree itself is left as it was.
if ! cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$T/out" >"$T/cpack.log" 2>&1; then
  cat "$T/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
DEB="$T/out/tarnwick_${VERSION}_amd64.deb"
[[ -f "$DEB" ]] || { ls -l "$T/out" >&2; echo "FAIL: $DEB was not made" >&2; exit 1; }
echo "package: $(basename "$DEB") ($(stat -c %s "$DEB") bytes)"

# --- control fields
field() { dpkg-deb -f "$DEB" "$1"; }
[[ "$(field Package)" == tarnwick ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$VERSION" ]] || fail "Version is '$(field Version)', want $VERSION"
[[ "$(field Architecture)" == amd64 ]] || fail "Architecture is '$(field Architecture)'"
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
DEPENDS="$(field Depends)"
echo "Depends: $DEPENDS"

# --- contents: exactly these files, owned by root, with Debian's modes
want="$(sort <<'EOF'
-rw-r--r-- ./usr/share/doc/tarnwick/agent.md.gz
-rw-r--r-- ./usr/share/doc/tarnwick/changelog.gz
-rw-r--r-- ./usr/share/doc/tarnwick/copyright
-rw-r--r-- ./usr/share/doc/tarnwick/examples/tarnwick_cfg.json
-rw-r--r-- ./usr/share/doc/tarnwick/guide.md.gz
-rw-r--r-- ./usr/share/man/man1/tarnwick-agent.1.gz
-rw-r--r-- ./usr/share/man/man8/tarnwick.8.gz
-rwxr-xr-x ./usr/bin/tarnwick-agent
-rwxr-xr-x ./usr/sbin/tarnwick
EOF
)"
have="$(dpkg-deb -c "$DEB" | awk '$1 ~ /^-/ {print $1, $6}' | sort)"
if [[ "$have" != "$want" ]]; then
  fail "package contents differ from the expected list"
  diff <(echo "$want") <(echo "$have") >&2 || true
fi
owners="$(dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u)"
[[ "$owners" == root/root ]] || fail "files not owned by root/root: $owners"
dirmodes="$(dpkg-deb -c "$DEB" | awk '$1 ~ /^d/ {print $1}' | sort -u)"
[[ "$dirmodes" == drwxr-xr-x ]] || fail "directory modes: $dirmodes"

R="$T/root"
dpkg-deb -x "$DEB" "$R"

# --- the programs: stripped, run from the unpacked tree
for b in usr/sbin/tarnwick usr/bin/tarnwick-agent; do
  if readelf -S --wide "$R/$b" | grep -Eq '\.(symtab|debug_[a-z]+)\b'; then
    fail "$b is not stripped"
  fi
done

# Run from inside the temporary folder, so whatever they write stays there.
if out="$(cd "$T" && "$R/usr/sbin/tarnwick" Version)"; then
  echo "tarnwick Version: $out"
  python3 - "$out" "$VERSION" <<'PY' || fail "tarnwick Version does not name the package's version"
import json, sys
v = json.loads(sys.argv[1])
assert v["name"] == "tarnwick", v
assert v["product_version"] == sys.argv[2], (v["product_version"], sys.argv[2])
PY
else
  fail "tarnwick Version exited with $?"
fi
if out="$(cd "$T" && "$R/usr/bin/tarnwick-agent" --help)"; then
  if ! grep -q 'serve' <<<"$out" || ! grep -q 'send' <<<"$out"; then
    fail "tarnwick-agent --help names no subcommands: $out"
  fi
  echo "tarnwick-agent --help: $(head -n1 <<<"$out")"
else
  fail "tarnwick-agent --help exited with $?"
fi

# --- Depends covers every library the programs link (dpkg-shlibdeps at work)
sonames="$(for b in usr/sbin/tarnwick usr/bin/tarnwick-agent; do
  readelf -d "$R/$b" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done | sort -u)"
# One dpkg -S for all of them: each call reads the whole package database.
patterns=()
for so in $sonames; do patterns+=("*/$so"); done
owners="$(dpkg -S "${patterns[@]}" 2>/dev/null || true)"
for so in $sonames; do
  pkg="$(awk -v so="/$so" 'substr($NF, length($NF) - length(so) + 1) == so { sub(/:.*/, "", $1); print $1; exit }' <<<"$owners")"
  if [[ -z "$pkg" ]]; then
    fail "no Debian package holds $so"
  elif ! tr ',|' '\n' <<<"$DEPENDS" | awk '{print $1}' | grep -qxF "$pkg"; then
    fail "$so comes from $pkg, which Depends does not name"
  else
    echo "$so: $pkg"
  fi
done

# --- documentation
[[ "$(zcat "$R/usr/share/doc/tarnwick/changelog.gz" | head -n1)" == "tarnwick ($VERSION) "* ]] ||
  fail "packaging/changelog has no entry for $VERSION at its top"
python3 -m json.tool "$R/usr/share/doc/tarnwick/examples/tarnwick_cfg.json" >/dev/null ||
  fail "the example configuration is not JSON"

# mandoc reads one compressed page per call. Warnings and worse fail; of the
# style notes only cross references to pages this host lacks are expected.
for page in "$R"/usr/share/man/man*/*.gz; do
  name="${page#"$R"/}"
  out="$(mandoc -T lint -W warning "$page" 2>&1)" || fail "mandoc -T lint: $name"
  if [[ -n "$out" ]]; then
    echo "$out" >&2
    fail "mandoc -T lint: $name"
  else
    echo "mandoc -T lint $name: clean"
  fi
  style="$(mandoc -T lint -W style "$page" 2>&1 | grep -v -e 'referenced manual not found' -e 'mandoc.db' || true)"
  [[ -z "$style" ]] || { echo "$style" >&2; fail "mandoc style notes: $name"; }
done

# lintian as Debian's archive would run it; any error or warning fails.
lintian_rc=0
lintian --fail-on error,warning --display-info "$DEB" >"$T/lintian.out" 2>&1 || lintian_rc=$?
echo "lintian (exit $lintian_rc):"
sed 's/^/  /' "$T/lintian.out"
[[ $lintian_rc -eq 0 ]] || fail "lintian"

if [[ $failures -gt 0 ]]; then
  echo "package check: $failures failure(s)" >&2
  exit 1
fi
echo "package check: passed"
