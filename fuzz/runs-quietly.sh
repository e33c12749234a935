#!/bin/sh
# Runs a fuzzer once on an input and passes when the input was executed and
# nothing the fuzzer wrote holds the text given (a line of the product's log).
#   fuzz/runs-quietly.sh <fuzzer> <input> <text>
out=$("$1" "$2" 2>&1) || { echo "$out"; exit 1; }
echo "$out" | grep -q '^Executed ' || { echo "$out"; exit 1; }
if echo "$out" | grep -qF "$3"; then
    echo "$out"
    exit 1
fi
exit 0
