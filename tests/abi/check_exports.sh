#!/bin/sh
# Fails unless the module library exports exactly GetModule and ReleaseModule.
# Usage: check_exports.sh path/to/libAVModule.so
set -eu
lib="${1:?usage: check_exports.sh path/to/libAVModule.so}"
if [ ! -f "$lib" ]; then
  echo "check_exports: no such file: $lib" >&2
  exit 2
fi
symbols=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $NF }' | sort)
expected=$(printf '%s\n' GetModule ReleaseModule)
if [ "$symbols" != "$expected" ]; then
  echo "check_exports: $lib must export exactly GetModule and ReleaseModule; it exports:" >&2
  printf '%s\n' "$symbols" >&2
  exit 1
fi
echo "check_exports: $lib exports exactly GetModule and ReleaseModule"
