# Sourced by test.sh and fuzz.sh. When ccache is installed, compiles go through it with its cache
# outside the clone (ccache's own folder, ~/.cache/ccache unless CCACHE_DIR says otherwise), so a
# fresh clone of the same sources, and the next run in the same one, compiles only what changed.
# Paths are taken relative to the clone, so clones in different folders share the cache. Sets
# `launcher` to the CMake arguments that turn it on (empty without ccache).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=1
  # The sanitized build's test programs compile against one precompiled GoogleTest and gMock
  # (cmake/Quil.cmake); without these ccache compiles every such object afresh instead of reusing it.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
