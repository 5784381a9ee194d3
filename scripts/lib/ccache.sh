# Sourced by the build scripts. One compiler cache for every clone on this
# machine, outside any clone, so that a fresh clone of a commit that was
# built elsewhere here compiles almost nothing: PEMU_CCACHE_DIR when set,
# else the user's cache folder. The build itself makes the hashes
# independent of where the clone lies (see the top CMakeLists.txt).
pemu_ccache_dir="${PEMU_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pemu/ccache}"
mkdir -p "$pemu_ccache_dir"
chmod 700 "$pemu_ccache_dir"
export CCACHE_DIR="$pemu_ccache_dir"
# Room for both trees of the test command (the main one and the sanitizer
# one) of a few commits.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
