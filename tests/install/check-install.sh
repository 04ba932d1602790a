#!/usr/bin/env bash
# check-install.sh CMAKE BUILD_DIR gui|nogui
# Installs BUILD_DIR into a scratch prefix, then checks the installed tree: the programs and their
# run paths, the menu entry and icons, the manual pages against the programs' own help (rudoctl's and
# the simulator's), and the bash completion against the same help; rudoctl's against the commands,
# actions and options it declares.
set -uo pipefail
cmake=$1 build=$2 gui=$3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr
if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi
rudoctl=$prefix/bin/rudoctl
rudosim=$prefix/bin/rudosim

# --- the files ------------------------------------------------------------------------------
# Each package has its own doc folder.
packages=(rudoctl)
[[ $gui == gui ]] && packages+=(rudodovu)
expected=(bin/rudoctl bin/rudosim share/man/man1/rudoctl.1.gz share/man/man1/rudosim.1.gz
  share/bash-completion/completions/rudoctl)
for p in "${packages[@]}"; do
  expected+=("share/doc/$p/copyright" "share/doc/$p/changelog.gz")
done
if [[ $gui == gui ]]; then
  expected+=(bin/rudodovu share/man/man1/rudodovu.1.gz share/applications/rudodovu.desktop
    share/icons/hicolor/scalable/apps/rudodovu.svg share/icons/hicolor/48x48/apps/rudodovu.png
    share/icons/hicolor/128x128/apps/rudodovu.png share/icons/hicolor/256x256/apps/rudodovu.png)
fi
for f in "${expected[@]}"; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done

# The changelog's first line names the version the programs report.
version=$("$rudoctl" --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)
[[ $("$rudosim" --version) == "rudosim $version" ]] || fail "rudosim --version does not report $version"
for p in "${packages[@]}"; do
  zcat "$prefix/share/doc/$p/changelog.gz" | head -1 | grep -qF "rudodovu ($version)" ||
    fail "$p's changelog.gz does not start with version $version"
done

# A bitmap icon must have the size its folder names (width and height from the PNG header).
for png in "$prefix"/share/icons/hicolor/*x*/apps/rudodovu.png; do
  [[ -f $png ]] || continue
  size=${png%/apps/*}
  size=${size##*/}
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [[ "${w}x${h}" == "$size" ]] || fail "$png is ${w}x${h}"
done

# Installed programs must not look for libraries in the build tree (or anywhere else of ours).
for exe in "$prefix"/bin/*; do
  if readelf -d "$exe" | grep -E '\((RPATH|RUNPATH)\)'; then
    fail "$exe carries a run path"
  fi
done

# --- the menu entry ---------------------------------------------------------------------------
if [[ $gui == gui ]]; then
  entry=$prefix/share/applications/rudodovu.desktop
  desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
  exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [[ -x $prefix/bin/$exec_program ]] || fail "Exec names \"$exec_program\", not an installed program"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [[ -f $prefix/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "Icon \"$icon\" is not installed"
  grep -q '^Comment\[ja\]=' "$entry" || fail "no Japanese comment"
fi

# --- what rudoctl says about itself -----------------------------------------------------------
help=$("$rudoctl" --help) || fail "rudoctl --help"
mapfile -t commands < <(awk '/^Commands:/{f=1; next} /^$/{f=0} f{print $1}' <<<"$help")
[[ ${#commands[@]} -ge 5 ]] || fail "no command list in rudoctl --help"
mapfile -t keys < <("$rudoctl" config keys)
[[ ${#keys[@]} -ge 5 ]] || fail "no keys from rudoctl config keys"
# The options each command declares, with its actions' (the man page describes them by command),
# and the actions of each command: "COMMAND [ACTION] [--OPTION]" lines.
declared=$("$rudoctl" --list-declared) || fail "rudoctl --list-declared"
declare -A options_of actions_of
for c in "${commands[@]}"; do
  options_of[$c]=$(awk -v c="$c" '$1 == c && $NF ~ /^--/ {print $NF}' <<<"$declared" | sort -u | tr '\n' ' ')
  actions_of[$c]=$(awk -v c="$c" '$1 == c && NF == 2 && $2 !~ /^--/ {print $2}' <<<"$declared" | tr '\n' ' ')
  [[ -n ${options_of[$c]} || -n ${actions_of[$c]} ]] || fail "rudoctl declares nothing for the command $c"
done

# --- manual pages -----------------------------------------------------------------------------
render() { LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$1" 2>"$scratch/man.err"; }
pages=(rudoctl)
declare -A page_texts
[[ $gui == gui ]] && pages+=(rudodovu)
for page in "${pages[@]}"; do
  file=$prefix/share/man/man1/$page.1.gz
  text=$(render "$file") || fail "man -l $page"
  [[ -s $scratch/man.err ]] && fail "$page.1 warnings: $(cat "$scratch/man.err")"
  grep -q '@[A-Z_]*@' <<<"$text" && fail "$page.1 has an unfilled placeholder"
  for k in "${keys[@]}"; do
    grep -qF -- "$k" <<<"$text" || fail "$page.1 does not describe the setting $k"
  done
  for word in --config RUDODOVU_CONFIG rudodovu.ini "EXIT STATUS"; do
    grep -qF -- "$word" <<<"$text" || fail "$page.1 does not mention $word"
  done
  page_texts[$page]=$text
done
rudoctl_text=${page_texts[rudoctl]-}
for c in "${commands[@]}"; do
  grep -qE "^ +$c\$" <<<"$rudoctl_text" || fail "rudoctl.1 has no section for the command $c"
  for o in ${options_of[$c]}; do
    grep -qE -- "$o([^a-z-]|\$)" <<<"$rudoctl_text" || fail "rudoctl.1 does not describe $c $o"
  done
done
for status in 0 1 3 130; do
  grep -A12 '^EXIT STATUS' <<<"$rudoctl_text" | grep -qE "^ +$status\b" ||
    fail "rudoctl.1 does not list exit status $status"
done
grep -A3 '^SEE ALSO' <<<"$rudoctl_text" | grep -qF 'rudosim(1)' || fail "rudoctl.1 does not name rudosim(1)"

# The simulator's page, against its own help: every command has a section and every option of a
# command is described.
sim_help=$("$rudosim" --help) || fail "rudosim --help"
mapfile -t sim_commands < <(awk '/^Commands:/{f=1; next} /^$/{f=0} f{print $1}' <<<"$sim_help")
[[ ${#sim_commands[@]} -ge 2 ]] || fail "no command list in rudosim --help"
sim_text=$(render "$prefix/share/man/man1/rudosim.1.gz") || fail "man -l rudosim"
[[ -s $scratch/man.err ]] && fail "rudosim.1 warnings: $(cat "$scratch/man.err")"
grep -q '@[A-Z_]*@' <<<"$sim_text" && fail "rudosim.1 has an unfilled placeholder"
for c in "${sim_commands[@]}"; do
  grep -qE "^ +$c\$" <<<"$sim_text" || fail "rudosim.1 has no section for the command $c"
  sim_options=$("$rudosim" "$c" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  [[ -n $sim_options ]] || fail "rudosim $c --help names no option"
  # The section of the command runs from its heading to the next one.
  section=$(awk -v c="$c" '$0 ~ "^   " c "$" {f=1; next} /^   [a-z]/ || /^[A-Z]/ {f=0} f' <<<"$sim_text")
  for o in $sim_options; do
    grep -qF -- "$o" <<<"$section" || fail "rudosim.1 does not describe $c $o"
  done
done
for status in 0 1; do
  grep -A12 '^EXIT STATUS' <<<"$sim_text" | grep -qE "^ +$status\b" ||
    fail "rudosim.1 does not list exit status $status"
done
grep -qF 'without any router' <<<"$sim_text" || fail "rudosim.1 does not say it stands in for routers"

# --- bash completion --------------------------------------------------------------------------
bash_completion=/usr/share/bash-completion/bash_completion
[[ -f $bash_completion ]] || fail "bash-completion is not installed ($bash_completion)"
# An inventory beside a stray file, a hidden lock and a record outside any folder.
work=$scratch/work
mkdir -p "$work/site/DB/Tokyo/Shop12" "$work/site/DB/Osaka"
touch "$work/site/DB/Tokyo/r1.ini" "$work/site/DB/Tokyo/notes.txt" "$work/site/DB/Tokyo/.rudodovu.lock" \
  "$work/site/DB/Tokyo/Shop12/r2.ini" "$work/loose.ini" "$work/loose.txt"

# Completes LINE (the cursor at its end) as bash would: words split at blanks and at "=".
complete_line() {
  (
    cd "$work" || exit 1
    # As in an interactive shell: bash-completion is not written for nounset.
    set +u
    # shellcheck source=/dev/null
    source "$bash_completion" && source "$prefix/share/bash-completion/completions/rudoctl" || exit 1
    line=$1
    read -ra COMP_WORDS <<<"${line//=/ = }"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    _rudoctl rudoctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u | tr '\n' ' '
  )
}

# LINE | the completions, exactly ("=") or among others ("~")
cases=(
  "rudoctl config get |=|${keys[*]}"
  "rudoctl router get-config 10.0.0.1 |=|A B"
  "rudoctl router put-firmware --record site/DB/Tokyo/r1.ini |=|A B"
  "rudoctl router reboot 10.0.0.1 --boot-firm |=|A B"
  "rudoctl maker write M1 1.0 |=|A AB B"
  "rudoctl upgrade --dry-run --csv-encoding |=|sjis utf8"
  "rudoctl upgrade --max-failures |=|"
  "rudoctl upgrade --max-transfers |=|"
  "rudoctl probe |=|snmp telnet"
  "rudoctl probe snmp --dir site --folder |=|Osaka/ Tokyo/"
  "rudoctl probe snmp --folder Tokyo/ --dir=si|=|site"
  "rudoctl upgrade --dir=site --folder=T|=|Tokyo/"
  "rudoctl upgrade --db site/DB Tokyo/|=|Tokyo/Shop12/ Tokyo/r1.ini"
  "rudoctl probe telnet --dir site Tokyo/Shop12/|=|Tokyo/Shop12/r2.ini"
  "rudoctl upgrade site/DB/Tokyo/|=|site/DB/Tokyo/Shop12/ site/DB/Tokyo/r1.ini"
  "rudoctl probe snmp lo|=|loose.ini"
  "rudoctl inventory list --dir site |=|Osaka/ Tokyo/"
  "rudoctl |~|${commands[*]}"
  "rudoctl help |~|${commands[*]}"
)
# Every declared action is offered after its command, and every declared option after its command or
# action.
for c in "${commands[@]}"; do
  [[ -n ${actions_of[$c]} ]] && cases+=("rudoctl $c |=|${actions_of[$c]}")
done
while read -r c a rest; do
  [[ -z $a || $a == --* || -n $rest ]] && continue
  want=$(awk -v c="$c" -v a="$a" '$1 == c && ($2 == a || NF == 2) && $NF ~ /^--/ {print $NF}' <<<"$declared" |
    tr '\n' ' ')
  [[ -n $want ]] && cases+=("rudoctl $c $a --|~|$want")
done <<<"$declared"
for c in "${commands[@]}"; do
  [[ -z ${actions_of[$c]} && -n ${options_of[$c]} ]] && cases+=("rudoctl $c --|~|${options_of[$c]}")
done
for row in "${cases[@]}"; do
  IFS='|' read -r line how want <<<"$row"
  got=$(complete_line "$line")
  if [[ $how == "=" ]]; then
    want_sorted=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort -u | tr '\n' ' ')
    [[ $got == "$want_sorted" ]] || fail "completing \"$line\": got \"$got\", want \"$want_sorted\""
  else
    for w in $want; do
      [[ " $got " == *" $w "* ]] || fail "completing \"$line\": \"$w\" missing from \"$got\""
    done
  fi
done

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install tree OK"
