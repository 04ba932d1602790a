#!/usr/bin/env bash
# check-program-options.sh RUDODOVU
# --help and --version print and end with status 0 where no display exists, and leave no file behind
# (no settings file, no generated pass phrase).
set -uo pipefail
program=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
for option in --help --version; do
  out=$(cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$scratch" \
    XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" RUDODOVU_CONFIG= "$program" "$option" 2>&1)
  status=$?
  [[ $status -eq 0 ]] || { echo "FAIL: $option ended with $status: $out" >&2; failures=$((failures + 1)); }
  case $option in
    --help) [[ $out == "Usage: rudodovu"* ]] || { echo "FAIL: --help printed: $out" >&2; failures=$((failures + 1)); } ;;
    --version) [[ $out =~ ^rudodovu\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "FAIL: --version printed: $out" >&2; failures=$((failures + 1)); } ;;
  esac
done
left=$(find "$scratch" -mindepth 1)
[[ -z $left ]] || { echo "FAIL: files left behind: $left" >&2; failures=$((failures + 1)); }
exit $((failures > 0))
