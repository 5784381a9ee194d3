#!/bin/bash
# Link launcher of the statically linked remote agent: runs the link command
# with each shared object named on it (the imported targets of OpenSSL and
# ICU name their .so files) replaced by the archive beside it, which a static
# link can take. Everything else passes unchanged.
args=()
for arg in "$@"; do
  if [[ $arg == *.so ]] && [[ -f ${arg%.so}.a ]]; then
    arg=${arg%.so}.a
  fi
  args+=("$arg")
done
exec "${args[@]}"
