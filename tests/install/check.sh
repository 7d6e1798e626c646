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
// 16-bit samples out through a headerless file and back with the named converters.
static bool converters_round_trip(const char *path) {
  tul_signalinfo_t signal = {8000, 1, 16, 0, nullptr};
  tul_encodinginfo_t encoding;
  tul_init_encodinginfo(&encoding);
  encoding.encoding = TUL_ENCODING_SIGNED;
  encoding.bits_per_sample = 16;
  const tul_sample_t out[3] = {0x10000, -0x20000, 0x7fff0000};
  tul_format_t *ft = tul_open_write(path, &signal, &encoding, "raw", nullptr, nullptr);
  if (!ft || tul_write_sw_samples(ft, out, 3) != 3 || tul_close(ft) != TUL_SUCCESS) return false;
  tul_sample_t in[4] = {};
  ft = tul_open_read(path, &signal, &encoding, "raw");
  const bool read = ft && tul_read_sw_samples(ft, in, 4) == 3;
  if (ft) tul_close(ft);
  return read && in[0] == out[0] && in[1] == out[1] && in[2] == out[2];
}
int main(int argc, char **argv) {
  if (argc != 2 || tul_init() != TUL_SUCCESS) return 1;
  std::printf("%s %s %s\n", tul_version(), tul_find_effect("vol") ? "vol" : "none",
              converters_round_trip(argv[1]) ? "converters" : "no converters");
  return tul_quit();
}
CPP
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$prefix/user" "$prefix/user.cpp" \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --static --cflags --libs tul)
out=$("$prefix/user" "$prefix/samples.raw")
[ "$out" = "14.4.2 vol converters" ] || { echo "unexpected output: $out"; exit 1; }
echo "install check passed"
