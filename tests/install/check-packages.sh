#!/usr/bin/env bash
# check-packages.sh CPACK BUILD_DIR SOURCE_DIR gui|nogui
# Makes the Debian packages of BUILD_DIR in a scratch folder and reads them the way dpkg and apt
# would: which files each holds, what each depends on, its copyright, lintian's verdict when lintian
# is there, and an install and removal into a scratch root (never the system's own).
set -uo pipefail
cpack=$1 build=$2 source=$3 gui=$4

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/out
if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi

packages=(rudoctl)
[[ $gui == gui ]] && packages+=(rudodovu)
declare -A deb_of
for p in "${packages[@]}"; do
  debs=("$out"/"$p"_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { fail "not exactly one $p package: ${debs[*]}"; continue; }
  deb_of[$p]=${debs[0]}
done
mapfile -t all_debs < <(cd "$out" && ls -- *.deb)
[[ ${#all_debs[@]} -eq ${#packages[@]} ]] || fail "cpack made ${all_debs[*]}, not one package each of ${packages[*]}"
((failures == 0)) || exit 1

# The version every program reports, from the programs as packaged.
dpkg-deb -x "${deb_of[rudoctl]}" "$scratch/x-rudoctl" || fail "dpkg-deb -x rudoctl"
version=$("$scratch/x-rudoctl/usr/bin/rudoctl" --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)
[[ -n $version ]] || fail "no version from the packaged rudoctl"

# --- the files ------------------------------------------------------------------------------
declare -A files_of
for p in "${packages[@]}"; do
  files_of[$p]=$(dpkg-deb -c "${deb_of[$p]}" | awk '{print $NF}' | sed 's|^\./|/|')
done
# PACKAGE | has (+) or has not (-) | a path, or a pattern of paths (grep -E, whole path)
cases=(
  "rudoctl|+|/usr/bin/rudoctl"
  "rudoctl|+|/usr/bin/rudosim"
  "rudoctl|+|/usr/share/man/man1/rudoctl\.1\.gz"
  "rudoctl|+|/usr/share/man/man1/rudosim\.1\.gz"
  "rudoctl|+|/usr/share/bash-completion/completions/rudoctl"
  "rudoctl|+|/usr/share/doc/rudoctl/copyright"
  "rudoctl|+|/usr/share/doc/rudoctl/changelog\.gz"
  "rudoctl|-|/usr/bin/rudodovu"
  "rudoctl|-|/usr/share/icons/.*"
  "rudoctl|-|.*\.desktop"
  "rudoctl|-|.*rudodovu.*"
  "rudodovu|+|/usr/bin/rudodovu"
  "rudodovu|+|/usr/share/man/man1/rudodovu\.1\.gz"
  "rudodovu|+|/usr/share/applications/rudodovu\.desktop"
  "rudodovu|+|/usr/share/icons/hicolor/scalable/apps/rudodovu\.svg"
  "rudodovu|+|/usr/share/icons/hicolor/(48x48|128x128|256x256)/apps/rudodovu\.png"
  "rudodovu|+|/usr/share/doc/rudodovu/copyright"
  "rudodovu|+|/usr/share/doc/rudodovu/changelog\.gz"
  "rudodovu|-|/usr/bin/rudoctl"
  "rudodovu|-|/usr/bin/rudosim"
  "rudodovu|-|.*(rudoctl|rudosim).*"
)
for row in "${cases[@]}"; do
  IFS='|' read -r p how path <<<"$row"
  [[ -n ${files_of[$p]-} ]] || continue
  count=$(grep -cxE -- "$path" <<<"${files_of[$p]}")
  if [[ $how == + ]]; then
    want=1
    [[ $path == *'('*'|'*')'* ]] && want=$(($(tr -cd '|' <<<"$path" | wc -c) + 1))
    ((count == want)) || fail "$p holds $count of $path, want $want"
  else
    ((count == 0)) || fail "$p holds $path: $(grep -xE -- "$path" <<<"${files_of[$p]}" | tr '\n' ' ')"
  fi
done
# Two packages holding one file could not be installed side by side.
if [[ $gui == gui ]]; then
  shared=$(comm -12 <(grep -v '/$' <<<"${files_of[rudoctl]}" | sort) <(grep -v '/$' <<<"${files_of[rudodovu]}" | sort))
  [[ -z $shared ]] || fail "files in both packages: $shared"
fi

# --- control fields -------------------------------------------------------------------------
field() { dpkg-deb -f "${deb_of[$1]}" "$2"; }
for p in "${packages[@]}"; do
  [[ $(field "$p" Package) == "$p" ]] || fail "$p: Package is \"$(field "$p" Package)\""
  [[ $(field "$p" Version) == "$version" ]] || fail "$p: Version \"$(field "$p" Version)\", the programs report $version"
  [[ $(field "$p" Source) == rudodovu ]] || fail "$p: Source is \"$(field "$p" Source)\""
done
# Depends as a list of alternatives groups, one a line, versions kept.
depends_of() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//; /^$/d'; }
rudoctl_depends=$(depends_of rudoctl)
grep -qx git <<<"$rudoctl_depends" || fail "rudoctl does not depend on git: $rudoctl_depends"
grep -qE '^libqt6core6' <<<"$rudoctl_depends" || fail "rudoctl has no library dependencies from shlibdeps: $rudoctl_depends"
if grep -E 'libqt6gui6|libqt6widgets6|fonts-' <<<"$rudoctl_depends"; then
  fail "rudoctl depends on the desktop's libraries or fonts"
fi
# What the packaged programs link, besides what Depends says.
for exe in "$scratch"/x-rudoctl/usr/bin/*; do
  if readelf -d "$exe" | grep -E 'NEEDED.*libQt6(Gui|Widgets)'; then
    fail "$(basename "$exe") links Qt Gui or Widgets"
  fi
done
if [[ $gui == gui ]]; then
  rudodovu_depends=$(depends_of rudodovu)
  grep -qxF "rudoctl (= $version)" <<<"$rudodovu_depends" || fail "rudodovu does not depend on rudoctl (= $version): $rudodovu_depends"
  for d in '^libqt6widgets6' '^fonts-ipafont-gothic \| fonts-noto-cjk$'; do
    grep -qE "$d" <<<"$rudodovu_depends" || fail "rudodovu's Depends has no $d: $rudodovu_depends"
  done
fi

# --- copyright ------------------------------------------------------------------------------
# The licence text of the copyright file, as plain text: the continuation lines of its License
# stanza with one leading blank dropped and "." lines made empty.
licence_text() {
  awk '/^License: MIT$/ {n++; if (n == 2) {f = 1; next}} f && /^[^ ]/ {f = 0} f' "$1" |
    sed 's/^ //; s/^\.$//'
}
for p in "${packages[@]}"; do
  dpkg-deb --fsys-tarfile "${deb_of[$p]}" | tar -xO "./usr/share/doc/$p/copyright" >"$scratch/copyright.$p" ||
    { fail "$p: no copyright file"; continue; }
  head -1 "$scratch/copyright.$p" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$p: copyright is not in the machine-readable format"
  grep -qx 'Copyright: 2026-2027 RUDODovu developers' "$scratch/copyright.$p" || fail "$p: copyright holder or years"
  diff <(licence_text "$scratch/copyright.$p") <(sed -n '/^Permission/,$p' "$source/LICENSE") >&2 ||
    fail "$p: the licence in the copyright file is not the text of LICENSE"
done
grep -q '^MIT License$' "$source/LICENSE" || fail "LICENSE is not the MIT licence"

# --- lintian --------------------------------------------------------------------------------
if command -v lintian >/dev/null; then
  for p in "${packages[@]}"; do
    # Errors and warnings fail; the informational tags stay out of the verdict. A lintian that
    # cannot read the package fails too.
    report=$(lintian --no-tag-display-limit --fail-on error,warning "${deb_of[$p]}" 2>&1)
    status=$?
    tags=$(grep -E '^[EW]: ' <<<"$report")
    if ((status != 0)) || [[ -n $tags ]]; then
      fail "lintian on $p (exit status $status):"$'\n'"$report"
    fi
  done
else
  echo "lintian is not installed: the packages were not checked by lintian (./scripts/deps installs it)"
fi

# --- install and remove into a scratch root -------------------------------------------------
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# dpkg looks for ldconfig and start-stop-daemon in PATH, which a user's PATH may lack.
dpkg_root() { PATH=$PATH:/usr/sbin:/sbin dpkg --root="$root" --log="$scratch/dpkg.log" --force-not-root "$@"; }
# The scratch root has none of the packages' own dependencies (git, Qt), only ours.
debs=()
for p in "${packages[@]}"; do debs+=("${deb_of[$p]}"); done
dpkg_root --force-depends -i "${debs[@]}" >"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out" >&2; fail "dpkg -i"; }
for p in "${packages[@]}"; do
  dpkg_root -s "$p" 2>/dev/null | grep -qx 'Status: install ok installed' || fail "$p is not installed in the scratch root"
done
if ! "$root/usr/bin/rudosim" --help >/dev/null; then
  fail "the installed rudosim does not run"
fi
if [[ $gui == gui ]]; then
  # rudoctl cannot go while rudodovu needs it.
  dpkg_root -r rudoctl >"$scratch/dpkg.out" 2>&1 && fail "dpkg removed rudoctl while rudodovu depends on it"
  dpkg_root -r rudodovu >"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out" >&2; fail "dpkg -r rudodovu"; }
  [[ -e $root/usr/bin/rudodovu ]] && fail "rudodovu's program stayed after its removal"
  [[ -x $root/usr/bin/rudoctl ]] || fail "removing rudodovu took rudoctl's program"
fi
dpkg_root -r rudoctl >"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out" >&2; fail "dpkg -r rudoctl"; }
left=$(find "$root/usr" -type f 2>/dev/null)
[[ -z $left ]] || fail "files left after removing the packages: $left"

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "packages OK: ${all_debs[*]}"
