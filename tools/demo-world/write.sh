#!/usr/bin/env bash
# Writes the demo world into a simulated Mac, once: a few applications to block (a chat app, a game,
# a video player, an editor) and one browser whose tabs the helper reads, each with an icon drawn in
# icons/. Only what is missing is written: a second run changes nothing, a bundle that is there is
# left as it is, one that was removed is made again. Each bundle is made beside the application
# folder and moved in by one rename, so a half-made bundle is never listed.
#
# usage: write.sh MACSIMCTL ROOT
# Prints one line naming what it made, nothing when everything was there.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 MACSIMCTL ROOT" >&2
  exit 2
fi
macsimctl="$1"
root="$2"
here="$(cd "$(dirname "$0")" && pwd)"

# bundle file | bundle identifier | icon | more make-app options
# The browser keeps the name and identifier of one the helper supports: its scripts address it by
# that name.
apps=(
  "Natter.app|com.example.natter|chat|"
  "Starfall.app|com.example.starfall|game|"
  "Reelbox.app|com.example.reelbox|video|"
  "Quillpad.app|com.example.quillpad|editor|"
  "Google Chrome.app|com.google.Chrome|browser|--scheme http --scheme https"
)

applications="$root/Applications"
mkdir -p "$applications"
made=()
for entry in "${apps[@]}"; do
  IFS='|' read -r file id icon more <<<"$entry"
  [ -e "$applications/$file" ] && continue
  staging="$(mktemp -d "$root/.demo-world.XXXXXX")"
  # shellcheck disable=SC2086 # the extra options are words
  "$macsimctl" --root "$root" make-app "$file" --id "$id" --icon "$here/icons/$icon.txt" \
    --folder "$staging" $more >/dev/null
  if ! mv -T "$staging/$file" "$applications/$file" 2>/dev/null; then
    # Another run made it meanwhile.
    [ -e "$applications/$file" ] || { rm -rf "$staging"; echo "cannot move $file into $applications" >&2; exit 1; }
  fi
  rm -rf "$staging"
  made+=("${file%.app}")
done

# The simulated user allows the program to script the browser when it asks (only on a Mac where
# nothing was answered yet: `macsimctl automation` changes it).
if [ ! -e "$root/automation-consent.json" ]; then
  "$macsimctl" --root "$root" automation answer com.google.Chrome grant >/dev/null
  made+=("the browser's Automation answer")
fi

if [ ${#made[@]} -gt 0 ]; then
  joined="$(printf '%s, ' "${made[@]}")"
  echo "demo Mac: made ${joined%, } in $root"
fi
