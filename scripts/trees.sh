# The build trees of scripts/test and scripts/fuzz, each configured in this one place.
# Sourced, not run: `configure_tree KIND` sets $tree to the tree's folder and configures it.
#   normal  build/, as the developer configured it (RelWithDebInfo by default)
#   ci      build-ci/, the same code as a unity build without debug information (Check)
#   asan    build-asan/, clang: ASan + UBSan with libFuzzer coverage; the whole suite and
#           the fuzz targets (fuzz/) in one tree
#   tsan    build-tsan/, ThreadSanitizer, no window
# The test trees are unity builds at the Sanitize build type (-O1, line tables): they build
# in about half the time, and sanitizer reports still name file and line.

configure_tree() {
  local args=()
  case "$1" in
    normal) tree=build ;;
    ci) tree=build-ci; args=(-DCMAKE_BUILD_TYPE=Check -DCMAKE_UNITY_BUILD=ON) ;;
    asan)
      tree=build-asan
      if ! command -v clang++-14 >/dev/null; then
        echo "the sanitizer tree needs clang-14 (scripts/setup installs it)" >&2; return 1
      fi
      local cxx
      cxx=$(command -v clang++-14)
      # A tree configured before with another compiler starts afresh (CMake alone would
      # drop the settings below when it notices).
      if [ -f "$tree/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$tree/CMakeCache.txt"; then
        rm -rf "$tree/CMakeCache.txt" "$tree/CMakeFiles"
      fi
      args=(-DCMAKE_C_COMPILER="$(command -v clang-14)" -DCMAKE_CXX_COMPILER="$cxx"
            -DVK_SANITIZE=fuzz -DVK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_UNITY_BUILD=ON) ;;
    tsan)
      tree=build-tsan
      args=(-DVK_SANITIZE=thread -DVK_BUILD_BENCH=OFF -DVK_BUILD_STUDIO=OFF -DCMAKE_BUILD_TYPE=Sanitize
            -DCMAKE_UNITY_BUILD=ON) ;;
    *) echo "configure_tree: unknown tree '$1'" >&2; return 2 ;;
  esac
  cmake -S . -B "$tree" -G Ninja "${args[@]}" >/dev/null
}
