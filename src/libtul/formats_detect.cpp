// File-type detection, byte-order resolution, header checks and output negotiation.
#define TUL_MODULE "formats"
#include "tul_i.h"

#include "mpeg_header.h"

#include <array>
#include <cmath>
#include <string_view>

// ---------------------------------------------------------------------------
// Content detection

namespace {

// N counts the literal's terminating NUL, so N - 1 keeps NULs inside a pattern: "XA\0\0" gives 4
// bytes. Building the view from a plain pointer would stop at the first NUL and shorten such
// signatures.
template <size_t N> constexpr std::string_view bytes(const char (&s)[N]) { return {s, N - 1}; }

// Both patterns have to match when pattern2 is set. Container types rely on this: "RIFF" at 0
// alone says nothing until "WAVE" is also found at 8.
struct magic_rule {
  const char *type;
  size_t offset;
  std::string_view pattern;
  size_t offset2;  // second pattern, where pattern2 is not empty
  std::string_view pattern2;
};

// Evaluated in order; the first match decides.
constexpr magic_rule magic_table[] = {
    {"voc", 0, bytes("Creative Voice File\x1A"), 0, {}},
    {"smp", 0, bytes("SOUND SAMPLE DATA"), 0, {}},
    {"wve", 0, bytes("ALawSoundFile**"), 0, {}},
    {"gsrt", 16, bytes("ring.bin\0"), 0, {}},
    {"amr-wb", 0, bytes("#!AMR-WB\n"), 0, {}},
    {"prc", 0, bytes("\x37\x00\x00\x10\x6D\x00\x00\x10"), 0, {}},
    {"sph", 0, bytes("NIST_1A"), 0, {}},
    {"amr-nb", 0, bytes("#!AMR\n"), 0, {}},
    {"txw", 0, bytes("LM8953"), 0, {}},
    {"sndt", 0, bytes("SOUND\x1A"), 0, {}},
    {"vorbis", 29, bytes("vorbis"), 0, bytes("OggS")},
    {"opus", 28, bytes("OpusHead"), 0, bytes("OggS")},
    {"speex", 28, bytes("Speex\0"), 0, bytes("OggS")},
    {"hcom", 128, bytes("HCOM"), 65, bytes("FSSD")},
    {"wav", 8, bytes("WAVE"), 0, bytes("RIFF")},
    {"wav", 8, bytes("WAVE"), 0, bytes("RIFX")},
    {"wav", 8, bytes("WAVE"), 0, bytes("RF64")},
    {"aiff", 8, bytes("AIFF"), 0, bytes("FORM")},
    {"aifc", 8, bytes("AIFC"), 0, bytes("FORM")},
    {"8svx", 8, bytes("8SVX"), 0, bytes("FORM")},
    {"maud", 8, bytes("MAUD"), 0, bytes("FORM")},
    {"xa", 0, bytes("XA\0\0"), 0, {}},
    {"xa", 0, bytes("XAI\0"), 0, {}},
    {"xa", 0, bytes("XAJ\0"), 0, {}},
    {"au", 0, bytes(".snd"), 0, {}},
    {"au", 0, bytes("dns."), 0, {}},
    {"au", 0, bytes("\0ds."), 0, {}},
    {"au", 0, bytes(".sd\0"), 0, {}},
    {"flac", 0, bytes("fLaC"), 0, {}},
    {"avr", 0, bytes("2BIT"), 0, {}},
    {"caf", 0, bytes("caff"), 0, {}},
    {"wv", 0, bytes("wvpk"), 0, {}},
    {"paf", 0, bytes(" paf"), 0, {}},
    {"sf", 0, bytes("\x64\xA3\x01\x00"), 0, {}},
    {"sf", 0, bytes("\x00\x01\xA3\x64"), 0, {}},
    {"sf", 0, bytes("\x64\xA3\x02\x00"), 0, {}},
    {"sf", 0, bytes("\x00\x02\xA3\x64"), 0, {}},
    {"sf", 0, bytes("\x64\xA3\x03\x00"), 0, {}},
    {"sf", 0, bytes("\x00\x03\xA3\x64"), 0, {}},
    {"sf", 0, bytes("\x64\xA3\x04\x00"), 0, {}},
    {"tul", 0, bytes(".Tul"), 0, {}},
    {"tul", 0, bytes("luT."), 0, {}},
};

// The length test comes first, so a buffer too short for a pattern is a plain mismatch and is
// never read past its end. The "hcom" rule, for instance, needs 128 + 4 = 132 bytes.
bool matches_at(const unsigned char *data, size_t len, size_t offset, std::string_view pattern) {
  return len >= offset + pattern.size() && memcmp(data + offset, pattern.data(), pattern.size()) == 0;
}

// MPEG audio has no signature of its own: an ID3 version 2 tag in front of it, or two frame
// headers of one stream, the second where the first frame ends.
bool looks_like_mpeg_audio(const unsigned char *data, size_t len) {
  // Besides the letters "ID3", the two version bytes must not be 0xFF and the four size bytes must
  // have their top bit clear, which keeps other data that happens to start with "ID3" from
  // matching.
  if (len >= 10 && memcmp(data, "ID3", 3) == 0 && data[3] != 0xFF && data[4] != 0xFF &&
      ((data[6] | data[7] | data[8] | data[9]) & 0x80) == 0)
    return true;
  // The tests depend on their order: first.size is read only after the first header has parsed,
  // and the second header only once its 4 bytes are known to be in the buffer. With a first frame
  // of 417 bytes, at least 421 bytes are needed.
  tli_mpeg_header first, second;
  return len >= 4 && tli_mpeg_parse_header(data, &first) && len >= (size_t)first.size + 4 &&
         tli_mpeg_parse_header(data + first.size, &second) && tli_mpeg_same_stream(first, second);
}

}  // namespace

// Goes from the strongest evidence to the weakest: the signature table, then the extension rule,
// then the MPEG frame test. The result points to a string literal, so the caller has nothing to
// free.
const char *tli_auto_detect_format(const void *data_v, size_t len, const char *extension) {
  const auto *data = static_cast<const unsigned char *>(data_v);
  for (const magic_rule &r : magic_table) {
    if (!matches_at(data, len, r.offset, r.pattern)) continue;
    // An empty pattern2 marks a rule with one signature; offset2 is then ignored.
    if (!r.pattern2.empty() && !matches_at(data, len, r.offset2, r.pattern2)) continue;
    return r.type;
  }
  // Headerless Sounder files have no signature; trust the extension plus a zero-filled header.
  if (extension && tli_strcasecmp(extension, "snd") == 0 && len >= 8 && data[0] == 0 && data[1] == 0 &&
      data[7] == 0)
    return "sndr";
  // Comes last because it infers the type from frame structure; a real signature must win over it.
  if (looks_like_mpeg_audio(data, len)) return "mp3";
  return nullptr;
}

// Uses the same bound as looks_like_mpeg_audio: it answers only while the second header is out of
// reach. With 256 bytes and a first frame of 417 it returns 421; called again with 421 bytes it
// returns 0, so a caller that reads more and asks again does not loop on the same frame.
size_t tli_auto_detect_wants(const void *data_v, size_t len) {
  const auto *data = static_cast<const unsigned char *>(data_v);
  tli_mpeg_header first;
  if (len < 4 || !tli_mpeg_parse_header(data, &first) || len >= (size_t)first.size + 4) return 0;
  return (size_t)first.size + 4;
}

// ---------------------------------------------------------------------------
// Byte, bit and nibble order

void tli_set_endiannesses(tul_format_t *ft) {
  // Each order starts as the user's option and leaves as a definite yes or no, which the
  // byte-level readers and writers then test directly.
  tul_encodinginfo_t *e = &ft->encoding;
  const uint32_t flags = ft->handler.flags;
  const bool has_order = flags & TUL_FILE_ENDIAN;
  // Only meaningful together with has_order; a type without its own byte order follows the host.
  const bool type_big = has_order && (flags & TUL_FILE_BIG_ENDIAN);

  // opposite_endian takes priority over any reverse_bytes value and inverts the normal choice. A
  // big-endian type on a little-endian host would normally be swapped, so here it gets NO and the
  // file is little-endian. A type without an order is swapped away from the host's. An explicit
  // reverse_bytes without opposite_endian passes through both branches unchanged.
  if (e->opposite_endian)
    e->reverse_bytes = (!has_order || type_big == tli_host_big_endian) ? TUL_OPTION_YES : TUL_OPTION_NO;
  else if (e->reverse_bytes == TUL_OPTION_DEFAULT)
    e->reverse_bytes = (has_order && type_big != tli_host_big_endian) ? TUL_OPTION_YES : TUL_OPTION_NO;

  if (has_order) {
    // The inequality works as an exclusive or: the file has the host's order unless bytes are
    // reversed. Little-endian host with reversal gives a big-endian file.
    const bool file_big = tli_host_big_endian != (e->reverse_bytes == TUL_OPTION_YES);
    if (file_big != type_big) tli_report("`%s': overriding file-type byte-order", ft->filename);
  } else if (e->reverse_bytes == TUL_OPTION_YES) {
    tli_report("`%s': overriding machine byte-order", ft->filename);
  }

  // Bit and nibble order are compared with the type's flag alone; the host plays no part, unlike
  // byte order.
  const tul_option_t bits = (flags & TUL_FILE_BIT_REVERSED) ? TUL_OPTION_YES : TUL_OPTION_NO;
  if (e->reverse_bits == TUL_OPTION_DEFAULT)
    e->reverse_bits = bits;
  else if (e->reverse_bits != bits)
    tli_report("`%s': overriding file-type bit-order", ft->filename);

  const tul_option_t nibbles = (flags & TUL_FILE_NIBBLE_REVERSED) ? TUL_OPTION_YES : TUL_OPTION_NO;
  if (e->reverse_nibbles == TUL_OPTION_DEFAULT)
    e->reverse_nibbles = nibbles;
  else if (e->reverse_nibbles != nibbles)
    tli_report("`%s': overriding file-type nibble-order", ft->filename);
}

// ---------------------------------------------------------------------------
// Header values against the user's

// These warnings belong to the byte-level layer's module, where handlers meet them.
#define check_warn(...) (tul_get_globals()->subsystem = "formats_i", tli_warn_impl(__VA_ARGS__))

int tli_check_read_params(tul_format_t *ft, unsigned channels, double rate, tul_encoding_t encoding,
                          unsigned bits_per_sample, uint64_t num_samples, bool check_length) {
  // An ignored length becomes 0, which further down means "take it from the file size" and also
  // skips the mismatch warning.
  ft->signal.length = ft->signal.length == TUL_IGNORE_LENGTH ? 0 : num_samples;

  // Must run before the length calculation, which subtracts data_start. The caller has to have
  // read its whole header by now; bytes it pushed back are not counted as header.
  if (ft->seekable && ft->file) ft->data_start = tli_tell(ft);

  // When both sides give a count and they differ, the user's stays and the header's is only warned
  // about. Rate and encoding follow the same pattern.
  if (channels && ft->signal.channels && channels != ft->signal.channels)
    check_warn("`%s': overriding number of channels", ft->filename);
  else
    ft->signal.channels = channels;

  if (rate != 0 && ft->signal.rate != 0 && rate != ft->signal.rate)
    check_warn("`%s': overriding sample rate", ft->filename);
  else
    ft->signal.rate = rate;

  if (encoding && ft->encoding.encoding && encoding != ft->encoding.encoding)
    check_warn("`%s': overriding encoding type", ft->filename);
  else
    ft->encoding.encoding = encoding;

  if (bits_per_sample) {
    if (ft->encoding.bits_per_sample && bits_per_sample != ft->encoding.bits_per_sample)
      check_warn("`%s': overriding encoding size", ft->filename);
    // Unlike channels, rate and encoding, the header's sample size is stored even when the user
    // gave another one. It is non-zero here, so the division below has a valid divisor.
    ft->encoding.bits_per_sample = bits_per_sample;

    // tli_filelength gives 0 for pipes and other non-regular files, so the length check is skipped
    // for them.
    const uint64_t file_size = check_length ? tli_filelength(ft) : 0;
    if (file_size) {
      // A header pointing past the end gives 0, never a wrapped count; whole frames only.
      const uint64_t bytes = file_size > ft->data_start ? file_size - ft->data_start : 0;
      // The 128-bit product keeps bytes * 8 from wrapping. The count covers all channels together:
      // 1002 data bytes of 16-bit stereo give 501 samples, cut to 500 by the next line.
      uint64_t count = (uint64_t)((unsigned __int128)bytes * 8 / ft->encoding.bits_per_sample);
      if (ft->signal.channels) count -= count % ft->signal.channels;
      // A length given by the header stays in force even if the file size disagrees; the mismatch
      // is only reported.
      if (ft->signal.length == 0)
        ft->signal.length = count;
      else if (num_samples != count)
        check_warn("`%s': file header gives the total number of samples as %llu but file length "
                   "indicates the number is in fact %llu",
                   ft->filename, (unsigned long long)num_samples, (unsigned long long)count);
    }
  } else {
    ft->encoding.bits_per_sample = 0;
  }

  // Tests the merged values, so it must follow all the steps above. A precision of 0 means that
  // this encoding and size cannot be used together.
  if (tul_precision(ft->encoding.encoding, ft->encoding.bits_per_sample)) return TUL_SUCCESS;
  tli_fail_errno(ft, TUL_E_INVAL, "invalid format for this file type");
  return TUL_EOF;
}

void tli_set_signal_defaults(tul_format_t *ft) {
  if (ft->signal.rate == 0) ft->signal.rate = 48000;
  if (ft->signal.precision == 0) ft->signal.precision = 16;
  if (ft->signal.channels == 0) ft->signal.channels = 2;
  // Has to follow the precision default, as it copies that value: a stream with precision 24 and
  // no size gets 24 bits, one with neither gets 16.
  if (ft->encoding.bits_per_sample == 0) ft->encoding.bits_per_sample = ft->signal.precision;
  if (ft->encoding.encoding == TUL_ENCODING_UNKNOWN) ft->encoding.encoding = TUL_ENCODING_SIGNED;
}

// ---------------------------------------------------------------------------
// Output negotiation

namespace {

// One encoding of a write-encodings list and its sizes: [sizes, sizes + count).
struct listed_encoding {
  tul_encoding_t encoding;
  // Points into the handler's own list, so it is valid only as long as that list is.
  const unsigned *sizes;
  size_t count;
};

// Walks the list "e s s 0 e s 0 ... 0".
template <class F> void for_each_listed(const unsigned *list, F &&f) {
  // For "e1 16 24 0 e2 0 0" the callback gets e1 with two sizes, then e2 with none; the last 0
  // stands where an encoding would and ends the walk.
  for (const unsigned *p = list; *p;) {
    // Braced initialisers are evaluated left to right, so p has already moved past the encoding
    // when it is stored as the start of the sizes.
    listed_encoding le{(tul_encoding_t)*p++, p, 0};
    while (p[le.count]) ++le.count;
    p += le.count + 1;
    if (!f(le)) return;
  }
}

// Leaves *out untouched when the encoding is not listed, so callers may read it only after a true
// result.
bool find_listed(const unsigned *list, tul_encoding_t e, listed_encoding *out) {
  bool found = false;
  for_each_listed(list, [&](const listed_encoding &le) {
    if (le.encoding != e) return true;
    *out = le;
    found = true;
    return false;
  });
  return found;
}

// Always false for an encoding listed without sizes.
bool has_size(const listed_encoding &le, unsigned size) {
  for (size_t i = 0; i < le.count; ++i)
    if (le.sizes[i] == size) return true;
  return false;
}

// The bound check guards the table index; the unsigned cast also sends negative values to the
// fallback text.
const char *encoding_desc(tul_encoding_t e) {
  return (unsigned)e < TUL_ENCODINGS ? tul_get_encodings_info()[e].desc : "unknown encoding";
}

void choose_rate(tul_format_t *ft, const char *name) {
  const double *rates = ft->handler.write_rates;
  double &rate = ft->signal.rate;
  // No list, or one starting with its 0 terminator, means the handler takes any rate.
  if (!rates || rates[0] == 0) {
    if (rate == 0) rate = 48000;
    return;
  }
  if (rate == 0) {
    rate = rates[0];
    return;
  }
  // Keeps the smallest listed rate above the asked one and the largest overall, so the list need
  // not be sorted. From 8000, 16000 and 32000, asking for 11025 gives 16000, and asking for 44100
  // gives 32000.
  double above = 0, largest = 0;
  for (const double *r = rates; *r; ++r) {
    if (*r == rate) return;
    if (*r > rate && (above == 0 || *r < above)) above = *r;
    if (*r > largest) largest = *r;
  }
  const double chosen = above != 0 ? above : largest;
  // rate is a reference into ft->signal, so the warning must come before the assignment to show
  // the asked value.
  tli_warn("%s can't encode at %gHz; using %gHz", name, rate, chosen);
  rate = chosen;
}

// A restricted handler allows some of 1, 2 and 4 channels. Counts it does not allow move to
// the nearest allowed count; from 1, 2 and 4 the established preferences apply.
void choose_channels(tul_format_t *ft, const char *name) {
  const uint32_t flags = ft->handler.flags;
  unsigned &ch = ft->signal.channels;
  if (!(flags & TUL_FILE_CHANNELS)) {
    if (ch == 0) ch = 1;
    return;
  }
  const bool mono = flags & TUL_FILE_MONO, stereo = flags & TUL_FILE_STEREO, quad = flags & TUL_FILE_QUAD;
  if (ch == 0 || (ch == 1 && mono) || (ch == 2 && stereo) || (ch == 4 && quad)) return;
  const unsigned asked = ch;
  switch (asked) {
    case 1:
      // Mono is already ruled out by the return above, so only stereo and quad remain.
      ch = stereo ? 2 : 4;
      tli_warn("%s can't encode mono; setting channels to %u", name, ch);
      return;
    case 2:
      ch = quad ? 4 : 1;
      tli_warn("%s can't encode stereo; setting channels to %u", name, ch);
      return;
    case 4:
      ch = stereo ? 2 : 1;
      tli_warn("%s can't encode quad; setting channels to %u", name, ch);
      return;
    default: {
      // Nearest allowed count; on a tie the larger, so fewer channels are dropped.
      unsigned best = 0, best_dist = UINT_MAX;
      // The descending order together with the strict comparison settles ties upwards: for 3
      // channels, 4 and 2 are both 1 away and 4 was seen first. For 6 the nearest is 4.
      for (unsigned c : {4u, 2u, 1u}) {
        const bool allowed = c == 4 ? quad : c == 2 ? stereo : mono;
        const unsigned dist = c > asked ? c - asked : asked - c;
        if (allowed && dist < best_dist) best = c, best_dist = dist;
      }
      ch = best;
      tli_warn("%s can't encode %u channels; setting channels to %u", name, asked, ch);
    }
  }
}

void choose_encoding(tul_format_t *ft, const char *name) {
  const unsigned *list = ft->handler.write_encodings;
  // Without a list the encoding, size and precision all stay as they were.
  if (!list) return;
  // Taken before the last line overwrites the stream's precision with that of the chosen encoding.
  const unsigned P = ft->signal.precision;
  tul_encoding_t e = ft->encoding.encoding;
  unsigned size = ft->encoding.bits_per_sample;
  bool done = false;

  // 1. An asked encoding: the smallest listed size meeting the precision, else the most precise.
  if (e != TUL_ENCODING_UNKNOWN) {
    listed_encoding le;
    if (!find_listed(list, e, &le)) {
      tli_warn("%s can't encode %s", name, encoding_desc(e));
      // The asked size is kept, so step 2 can still look for another encoding that offers it.
      e = TUL_ENCODING_UNKNOWN;
    } else {
      // Saved because size is about to be replaced by the computed default, which remains in use
      // if the asked size is not listed.
      const unsigned asked = size;
      unsigned best = 0, most = 0, most_p = 0;
      bool have_best = false, have_most = false;
      for (size_t i = 0; i < le.count; ++i) {
        const unsigned s = le.sizes[i], p = tul_precision(e, s);
        // Where precision equals size, sizes 8, 16 and 24 with P = 20 give 24 as the best; with P
        // = 32 none is enough and the most precise, again 24, is used. An encoding without sizes
        // never enters the loop and gets 0.
        if (p >= P && (!have_best || s < best)) best = s, have_best = true;
        if (!have_most || p > most_p) most = s, most_p = p, have_most = true;
      }
      size = have_best ? best : have_most ? most : 0;
      if (asked) {
        // A listed size the user asked for wins even if it is below the precision.
        if (has_size(le, asked))
          size = asked;
        else
          tli_warn("%s can't encode %s to %u-bit", name, encoding_desc(e), asked);
      }
      done = true;
    }
  }

  // 2. Only a size asked: the first encoding listing it.
  if (!done && size) {
    // List order decides here; precision is not considered.
    for_each_listed(list, [&](const listed_encoding &le) {
      if (!has_size(le, size)) return true;
      e = le.encoding;
      done = true;
      return false;
    });
    if (!done) {
      tli_warn("%s can't encode to %u-bit", name, size);
      size = 0;
    }
  }

  // 3. Lossless encodings: the smallest size meeting the precision, first on ties.
  if (!done) {
    const tul_encodings_info_t *info = tul_get_encodings_info();
    unsigned best = 0;
    for_each_listed(list, [&](const listed_encoding &le) {
      // The range check protects the table lookup after it. Encodings with any flag set are left
      // to step 4.
      if ((unsigned)le.encoding >= TUL_ENCODINGS || info[le.encoding].flags != 0) return true;
      for (size_t i = 0; i < le.count; ++i) {
        const unsigned s = le.sizes[i];
        // done also serves as "a best exists". The strict comparison keeps the earlier encoding
        // when two offer the same size.
        if (tul_precision(le.encoding, s) >= P && (!done || s < best)) e = le.encoding, best = s, done = true;
      }
      return true;
    });
    if (done) size = best;
  }

  // 4. Anything listed, sizeless encodings competing as size 0; else the most precise.
  if (!done) {
    bool have_best = false, have_most = false;
    tul_encoding_t best_e = TUL_ENCODING_UNKNOWN, most_e = TUL_ENCODING_UNKNOWN;
    unsigned best_s = 0, most_s = 0, most_p = 0;
    for_each_listed(list, [&](const listed_encoding &le) {
      // Runs once more than there are sizes, with size 0, which gives a sizeless encoding its one
      // try.
      for (size_t i = 0; i <= le.count; ++i) {
        const unsigned s = i < le.count ? le.sizes[i] : 0, p = tul_precision(le.encoding, s);
        if (p >= P && (!have_best || s < best_s)) best_e = le.encoding, best_s = s, have_best = true;
        // The first candidate is taken whatever its precision, so only an empty list leaves
        // have_most false.
        if (!have_most || p > most_p) most_e = le.encoding, most_s = s, most_p = p, have_most = true;
      }
      return true;
    });
    if (have_best)
      e = best_e, size = best_s;
    else if (have_most)
      e = most_e, size = most_s;
    else
      e = TUL_ENCODING_UNKNOWN, size = 0;
  }

  ft->encoding.encoding = e;
  ft->encoding.bits_per_sample = size;
  // Later stages see what the file can really hold: where a 16-bit size gives precision 16, a
  // 24-bit source ends up at 16.
  ft->signal.precision = tul_precision(e, size);
}

}  // namespace

void tli_choose_output_format(tul_format_t *ft) {
  // The name is used only in warnings, so a handler without one still works.
  const char *name = ft->handler.names && ft->handler.names[0] ? ft->handler.names[0] : "?";
  choose_rate(ft, name);
  choose_channels(ft, name);
  choose_encoding(ft, name);
}

// ---------------------------------------------------------------------------
// Encoding query

bool tul_format_supports_encoding(const char *path, const char *filetype, const tul_encodinginfo_t *encoding) {
  if ((!path && !filetype) || !encoding) return false;
  // Only an explicit file type may name a device; a type taken from a path's extension is looked
  // up among file formats alone.
  const bool no_devices = !filetype;
  const char *type = filetype ? filetype : tli_find_file_extension(path);
  if (!type) return false;
  const tul_format_handler_t *h = tul_find_format(type, no_devices);
  if (!h || !h->write_encodings) return false;
  listed_encoding le;
  if (!find_listed(h->write_encodings, encoding->encoding, &le)) return false;
  // An encoding listed without sizes is supported only when no size is asked for.
  return le.count ? has_size(le, encoding->bits_per_sample) : encoding->bits_per_sample == 0;
}
