#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a small program against the installed
# header and library through pkg-config, as a library user would.
set -euo pipefail
build=$1
cxx=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for name in play rec tuli; do
  [ "$(readlink "$prefix/bin/$name")" = tul ] || { echo "missing link $name"; exit 1; }
done
[ -x "$prefix/bin/tul" ] && [ -f "$prefix/include/tul.h" ] && [ -f "$prefix/lib/libtul.a" ]
pc_dir=$(dirname "$(find "$prefix" -name tul.pc | head -n 1)")
cat > "$prefix/user.cpp" <<'CPP'
#include <tul.h>
#include <cstdio>
int main() {
  if (tul_init() != TUL_SUCCESS) return 1;
  std::printf("%s %s\n", tul_version(), tul_find_effect("vol") ? "vol" : "none");
  return tul_quit();
}
CPP
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$prefix/user" "$prefix/user.cpp" \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --static --cflags --libs tul)
out=$("$prefix/user")
[ "$out" = "14.4.2 vol" ] || { echo "unexpected output: $out"; exit 1; }
echo "install check passed"
