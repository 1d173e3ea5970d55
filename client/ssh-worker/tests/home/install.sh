#!/bin/sh
# Installs the stand-in home application for the current account: unpacks
# it and starts it on the account's runtime folder, detached from SSH.
set -eu
runtime=${XDG_RUNTIME_DIR%/}
folder="$runtime/toveldunes"
mkdir -p "$folder"
tar -xzf "$TOVELDUNES_INSTALL_ARCHIVE" -C "$folder"
socket="$runtime/org.toveldunes.TovelDunes"
setsid python3 "$folder/app.py" "$socket" < /dev/null > /dev/null 2>&1 &
echo $! > "$folder/pid"
tries=0
while [ ! -S "$socket" ] && [ "$tries" -lt 300 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
