#!/bin/sh
# Fails unless the shared library defines exactly the two entry points in its
# dynamic symbol table.
set -e
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
expected="AdbcDriverInit AdbcDriverVerodoInit "
if [ "$symbols" != "$expected" ]; then
  echo "unexpected exports of $lib: $symbols" >&2
  exit 1
fi
