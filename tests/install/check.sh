#!/usr/bin/env bash
# The library as its users get it: installed into a fresh prefix, and laid out as a
# distribution installs it (prefix /usr, a multiarch library directory), a small program
# builds and links against it through plain `pkg-config --cflags --libs tul`, and reads and
# writes WavPack (a library loaded on first use) as tul does. Also: the install manifest lists
# the play, rec and tuli links; the manual pages and their play and rec links are installed;
# tul does not link the libraries it loads on first use (ALSA, WavPack, ID3 tags, EBU R128,
# libsndfile) and keeps its hardening; an adapter whose library is missing is left out at
# configure time with a note; no compile date or time gets into the build.
# Arguments: the build directory, the C++ compiler, the source directory.
set -euo pipefail
build=$1
cxx=$2
src=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cat > "$work/user.cpp" <<'CPP'
#include <tul.h>
#include <cstdio>
#include <string>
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
// The same through a WavPack file: the library behind it is loaded when first used.
static bool wavpack_round_trip(const std::string &path) {
  tul_signalinfo_t signal = {8000, 1, 16, 0, nullptr};
  const tul_sample_t out[3] = {0x10000, -0x20000, 0x7fff0000};
  tul_format_t *ft = tul_open_write(path.c_str(), &signal, nullptr, "wv", nullptr, nullptr);
  if (!ft || tul_write(ft, out, 3) != 3 || tul_close(ft) != TUL_SUCCESS) return false;
  tul_sample_t in[4] = {};
  ft = tul_open_read(path.c_str(), nullptr, nullptr, nullptr);
  const bool read = ft && tul_read(ft, in, 4) == 3;
  if (ft) tul_close(ft);
  return read && in[0] == out[0] && in[1] == out[1] && in[2] == out[2];
}
int main(int argc, char **argv) {
  if (argc != 2 || tul_init() != TUL_SUCCESS) return 1;
  const char *wv = "no wv";
  if (tul_find_format("wv", false))
    wv = wavpack_round_trip(std::string(argv[1]) + ".wv") ? "wv" : "wv fails";
  std::printf("%s %s %s %s\n", tul_version(), tul_find_effect("vol") ? "vol" : "none",
              converters_round_trip(argv[1]) ? "converters" : "no converters", wv);
  return tul_quit();
}
CPP

# Builds and runs the program against the tul.pc in $1, whose libdir must be $2.
check_user_program() {
  local pc_dir=$1 libdir=$2
  local got
  got=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir tul)
  [ "$(realpath -m "$got")" = "$(realpath -m "$libdir")" ] || fail "tul.pc gives libdir $got, not $libdir"
  # shellcheck disable=SC2046
  "$cxx" -o "$work/user" "$work/user.cpp" $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs tul)
  local out
  out=$("$work/user" "$work/samples.raw")
  [ "$out" = "14.4.2 vol converters $wv" ] || fail "unexpected output: $out"
}

# The WavPack handler, when this build has it, works for a library user as it does in tul.
wv="no wv"
help=$("$build/tul" -h 2>/dev/null || true)
if grep -q '^AUDIO FILE FORMATS:.* wv ' <<< "$help"; then wv=wv; fi

# A fresh prefix.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
[ -x "$prefix/bin/tul" ] && [ -f "$prefix/include/tul.h" ] || fail "tul or tul.h not installed"
for name in play rec tuli; do
  [ "$(readlink "$prefix/bin/$name")" = tul ] || fail "missing link $name"
  grep -qx "$prefix/bin/$name" "$build/install_manifest.txt" || fail "$name not in install_manifest.txt"
done
mandir=$(sed -n 's/^CMAKE_INSTALL_MANDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
mandir=${mandir:-share/man}  # an empty cache entry stands for the default
for page in man1/tul.1 man1/tuli.1 man3/libtul.3; do
  grep -q '^\.TH ' "$prefix/$mandir/$page" || fail "manual page $page not installed"
done
for name in play rec; do
  [ "$(readlink "$prefix/$mandir/man1/$name.1")" = tul.1 ] || fail "missing manual link $name.1"
  grep -qx "$prefix/$mandir/man1/$name.1" "$build/install_manifest.txt" || fail "$name.1 not in install_manifest.txt"
done
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -f "$prefix/$libdir/libtul.a" ] || fail "libtul.a not in $prefix/$libdir"
check_user_program "$prefix/$libdir/pkgconfig" "$prefix/$libdir"

# A distribution's layout: the same sources configured for prefix /usr, where GNUInstallDirs
# chooses lib/<multiarch> on a multiarch system. Only configured: this build's files go where
# that install would put them, beside its tul.pc.
cmake -S "$src" -B "$work/usr" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DTUL_TESTS=OFF > /dev/null
usr_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$work/usr/CMakeCache.txt")
arch=$("$cxx" -print-multiarch 2>/dev/null || true)
if [ -n "$arch" ]; then
  [ "$usr_libdir" = "lib/$arch" ] || fail "prefix /usr gives libdir $usr_libdir, not lib/$arch"
fi
root=$work/root/usr
mkdir -p "$root/$usr_libdir/pkgconfig" "$root/include"
cp "$build/libtul.a" "$root/$usr_libdir/"
cp "$src/include/tul.h" "$root/include/"
cp "$work/usr/tul.pc" "$root/$usr_libdir/pkgconfig/"
check_user_program "$root/$usr_libdir/pkgconfig" "$root/$usr_libdir"

# Adapters whose libraries are missing (here: turned off) are left out with a note, and
# neither their files nor their libraries are in the build.
notes=$(cmake -S "$src" -B "$work/bare" -G Ninja -DTUL_TESTS=OFF -DTUL_WITH_FLAC=OFF \
  -DTUL_WITH_MP3=OFF -DTUL_WITH_ALSA=OFF)
for what in "the flac handler" "the mp3 handler" "the audio device handler"; do
  grep -q "Note: $what left out" <<< "$notes" || fail "no note for $what"
done
! grep -qE 'flac\.cpp|mp3\.cpp|id3\.cpp|audio_device\.cpp|device_layer_alsa\.cpp|-lFLAC|-lmpg123|-lasound' \
  "$work/bare/build.ninja" || fail "a left-out adapter is still built or linked"
! grep -qE '^Requires:.*(flac|mpg123|alsa)' "$work/bare/tul.pc" || fail "tul.pc requires a left-out library"

# The device layer loads the ALSA library on first use, and the handlers of WavPack, ID3 tags
# and loudnorm theirs: neither the program nor tul.pc links them.
if command -v readelf > /dev/null; then
  loaded='libasound|libwavpack|libid3tag|libebur128|libsndfile'
  ! readelf -d "$build/tul" | grep -qE "NEEDED.*($loaded)" ||
    fail "tul links a library it loads on first use: $(readelf -d "$build/tul" | grep NEEDED)"
  # The archives linked in keep the program's hardening: position independent, with read-only
  # relocations, no relocations in its code, no executable stack.
  readelf -d "$build/tul" | grep -q 'FLAGS_1.*PIE' || fail "tul is not position independent"
  ! readelf -d "$build/tul" | grep -q TEXTREL || fail "tul has relocations in its code"
  readelf -lW "$build/tul" | grep -q GNU_RELRO || fail "tul has no read-only relocations"
  readelf -lW "$build/tul" | grep GNU_STACK | grep -qv RWE || fail "tul has an executable stack"
fi
! grep -qE '^Requires:.*(alsa|wavpack|id3tag|libebur128|sndfile)' "$build/tul.pc" ||
  fail "tul.pc requires a library loaded on first use"

# Reproducible builds: no compile date or time anywhere.
! grep -rqE '__(DATE|TIME|TIMESTAMP)__' "$src/src" "$src/include" || fail "__DATE__ or __TIME__ in the sources"
! "$build/tul" -V4 --version 2>&1 | grep -q '^time:' || fail "the version block shows a build time"
echo "install check passed"
