#!/usr/bin/env bash
# Builds the Debian package from a build tree with cpack, unpacks it into a
# temporary folder with dpkg-deb -x and -e and checks it: its version (the
# build's commit, sorting above the commit before), control fields and
# contents, that the programs are hardened, keep their symbol table without
# debug information and run, that an error answer of the packaged plugin
# names functions, that the postrm cleans up on purge (run against a
# temporary root), that every library they link is covered by Depends, and
# that lintian and mandoc find nothing wrong. Nothing is installed into the
# host.
#
#   check_package.sh BUILD_DIR PACKAGE_VERSION UPSTREAM_VERSION COMMIT SOURCE_DIR
set -euo pipefail

BUILD="$1" VERSION="$2" UPSTREAM="$3" COMMIT="$4" SOURCE="$5"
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

# --- the version: the project's with +N.gSHA, N the number of commits up to
# the build's commit, so that each commit's package sorts above the one
# before it (and above the packages that carried no suffix)
field() { dpkg-deb -f "$DEB" "$1"; }
[[ "$(field Package)" == tarnwick ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$VERSION" ]] || fail "Version is '$(field Version)', want $VERSION"
echo "Version: $(field Version) (commit $COMMIT)"
if command -v git >/dev/null && head="$(git -C "$SOURCE" rev-parse -q --verify HEAD 2>/dev/null)"; then
  [[ "$COMMIT" == "$head" ]] ||
    fail "the build tree was configured at commit $COMMIT, the source is at $head: build it again"
  count="$(git -C "$SOURCE" rev-list --count "$COMMIT")"
  [[ "$VERSION" == "$UPSTREAM+$count.g${COMMIT:0:12}" ]] ||
    fail "Version $VERSION is not $UPSTREAM+$count.g${COMMIT:0:12}"
  if parent="$(git -C "$SOURCE" rev-parse -q --verify "$COMMIT^" 2>/dev/null)"; then
    before="$UPSTREAM+$((count - 1)).g${parent:0:12}"
    dpkg --compare-versions "$VERSION" gt "$before" || fail "$VERSION does not sort above $before"
    echo "sorts above the commit before: $VERSION > $before"
  fi
  dpkg --compare-versions "$VERSION" gt "$UPSTREAM" || fail "$VERSION does not sort above $UPSTREAM"
else
  [[ "$VERSION" == "$UPSTREAM+0.unknown" && "$COMMIT" == unknown ]] ||
    fail "no git history, yet version $VERSION and commit $COMMIT"
fi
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
-rw-r--r-- ./usr/share/lintian/overrides/tarnwick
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
C="$T/control"
dpkg-deb -e "$DEB" "$C"
[[ "$(stat -c %a "$C/postrm" 2>/dev/null)" == 755 ]] || fail "no postrm with mode 755 in the control files"

# --- the programs: debug information stripped, the symbol table kept (the
# stacks of error answers name functions from it), Debian's hardening
for b in usr/sbin/tarnwick usr/bin/tarnwick-agent; do
  sections="$(readelf -S --wide "$R/$b")"
  grep -Eq '\.debug_[a-z]+\b' <<<"$sections" && fail "$b holds debug information"
  grep -Eq '\.symtab\b' <<<"$sections" || fail "$b has no symbol table"
  dynamic="$(readelf -d --wide "$R/$b")"
  grep -Eq '\(FLAGS\).*\bBIND_NOW\b' <<<"$dynamic" || grep -Eq '\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    fail "$b is not linked with -z now (no BIND_NOW)"
  grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "$b is not a position-independent executable"
  [[ "$(readelf -h "$R/$b" | awk '$1 == "Type:" {print $2}')" == DYN ]] || fail "$b is not of type DYN"
  readelf -l --wide "$R/$b" | grep -q 'GNU_RELRO' || fail "$b has no RELRO segment"
  symbols="$(readelf --dyn-syms --wide "$R/$b" | awk '$7 == "UND" {print $8}' | sed 's/@.*//')"
  grep -qx '__stack_chk_fail' <<<"$symbols" || fail "$b is not built with the stack protector"
  fortified="$(grep -Ec '^__[a-z0-9_]+_chk$' <<<"$symbols" || true)"
  [[ "$fortified" -gt 1 ]] || fail "$b calls no fortified functions (_FORTIFY_SOURCE)"
  echo "$b: BIND_NOW, PIE, RELRO, __stack_chk_fail, $((fortified - 1)) fortified functions, symbol table kept"
done

# Run from inside the temporary folder, so whatever they write stays there.
if out="$(cd "$T" && "$R/usr/sbin/tarnwick" Version)"; then
  echo "tarnwick Version: $out"
  python3 - "$out" "$UPSTREAM" "$COMMIT" <<'PY' || fail "tarnwick Version does not name the version and the commit"
import json, sys
v = json.loads(sys.argv[1])
assert v["name"] == "tarnwick", v
assert v["product_version"] == sys.argv[2], (v["product_version"], sys.argv[2])
assert v["build_sha"] == sys.argv[3], (v["build_sha"], sys.argv[3])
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

# --- the packaged programs and the postrm at work, in a temporary folder:
# an error answer that names functions, and the purge's clean-up
mkdir "$T/bin"
ln -s "$R/usr/sbin/tarnwick" "$T/bin/tarnwick"
ln -s "$R/usr/bin/tarnwick-agent" "$T/bin/tarnwick-agent"
if [[ -x "$BUILD/bin/packaged_test" ]]; then
  if ! (cd "$T" && TWK_BIN_DIR="$T/bin" TWK_PACKAGE_CONTROL="$C" "$BUILD/bin/packaged_test" \
          >"$T/packaged_test.log" 2>&1); then
    cat "$T/packaged_test.log" >&2
    fail "the packaged programs or the postrm (packaged_test)"
  else
    grep -E '^\[ +(OK|SKIPPED|FAILED) +\]' "$T/packaged_test.log" || true
    grep -q '^\[  SKIPPED \]' "$T/packaged_test.log" && fail "packaged_test skipped"
    # One frame of the error answer, for the record.
    grep -m 3 -A 1 $'^\t\ttwk::' "$T/packaged_test.log" | sed 's/^/  /' || true
  fi
else
  fail "$BUILD/bin/packaged_test is not built"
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
  fail "the packaged changelog has no entry for $VERSION at its top"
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

# lintian as Debian's archive would run it; any error or warning fails, and
# so does a hardening tag of any level. The overridden tags are listed too
# (lintian's exit status counts them when it shows them, so that is a
# second run).
lintian_rc=0
lintian --fail-on error,warning --display-info "$DEB" >"$T/lintian.out" 2>&1 || lintian_rc=$?
echo "lintian (exit $lintian_rc):"
sed 's/^/  /' "$T/lintian.out"
[[ $lintian_rc -eq 0 ]] || fail "lintian"
grep -q 'hardening-' "$T/lintian.out" && fail "lintian names a hardening flag the programs lack"
echo "lintian's overridden tags:"
lintian --display-info --show-overrides "$DEB" 2>&1 | grep '^O: ' | sed 's/^/  /' || true

if [[ $failures -gt 0 ]]; then
  echo "package check: $failures failure(s)" >&2
  exit 1
fi
echo "package check: passed"
