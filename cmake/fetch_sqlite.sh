#!/usr/bin/env bash
# Fetches the SQLite amalgamation once into the build tree. The npm package sqlite3@6.0.1
# carries the unmodified upstream autoconf tarball; we check its digest before using it.
set -euo pipefail
out="$1"
want=f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f
inner=package/deps/sqlite-autoconf-3520000.tar.gz
if [ -f "$out/sqlite3.c" ] && [ -f "$out/sqlite3.h" ] && [ -f "$out/.verified" ]; then
  exit 0
fi
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
( cd "$work" && npm pack --silent sqlite3@6.0.1 >/dev/null )
tar -xzf "$work"/sqlite3-6.0.1.tgz -C "$work" "$inner"
got=$(sha256sum "$work/$inner" | cut -d' ' -f1)
if [ "$got" != "$want" ]; then
  echo "error: SQLite tarball checksum mismatch (got $got, expected $want); refusing to build with it" >&2
  exit 1
fi
tar -xzf "$work/$inner" -C "$work" sqlite-autoconf-3520000/sqlite3.c sqlite-autoconf-3520000/sqlite3.h
cp "$work"/sqlite-autoconf-3520000/sqlite3.c "$work"/sqlite-autoconf-3520000/sqlite3.h "$out"/
touch "$out/.verified"
echo "sqlite 3.52.0 amalgamation verified and extracted to $out"
