// Writes samples made from arbitrary bytes through every file type that can write, reads the
// file back with the same type and checks what returns. The first bytes choose the set-up:
//   byte 0  the writer (an index into the registry's handlers that write)
//   byte 1  the encoding: one of the writer's listed encodings and sizes, or none (the writer
//           chooses)
//   byte 2  the rate: one of the writer's rates, or of a table of common and odd rates
//   byte 3  the channel count, 1 to 8 (a writer limited to some counts picks its nearest)
//   byte 4  bit 0: the length is announced when the output opens; bit 1: the samples are
//           written in two calls instead of one
// and the bytes after them are the samples, shaped to what the chosen encoding can hold.
//
// What must come back:
// - the rate and the channel count the writer settled on when it opened;
// - for the lossless encodings, every sample exactly:
//   * signed and unsigned integers, FLAC and WavPack integers of precision P: samples whose
//     low 32 - P bits are zero;
//   * 32-bit floats (also WavPack's) hold 24 significant bits: samples with their low 8 bits
//     zero; 64-bit floats hold any sample;
//   * u-law and A-law: samples that are the values of a code (the decoder's own table), which
//     encode to that code again;
// - for every other encoding (ADPCM, GSM, MPEG, Vorbis, AMR, CVSD, LPC-10, text): the length,
//   no sample lost and at most the codec's block (its frame, a padded final block, a decoder's
//   delay) added; see `length_slack`.
// What a type cannot do otherwise, it may (each rule beside its test below): pad its last block
// with silence (CD sectors, a mono byte or 12-bit pair kept to whole words, the library's
// 24-bit PARIS blocks); keep the rate coarsely (htk, voc, sndr, sndt); fail to read back an
// output without audio (voc, wv, sd2). libvorbis makes nothing of a one-frame stream;
// libsndfile reads a 24-bit PARIS file of at most one block as empty and pads blocks with
// stale data, finds no Sound Designer II file in fewer than 12 data bytes, no audio in a
// Portable Voice Format file of one byte and misplaces the data of one at a rate of one
// digit: these are the libraries' own and left unchecked.
// A failing check aborts with a message naming the type, the encoding and the difference.
// A writer that refuses the set-up when it opens is no finding: refusing values a header
// cannot hold is its duty.
#define TUL_MODULE "fuzz"
#include "tul_i.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Small inputs keep every execution quick; longer signals add little the fuzzer can steer.
constexpr size_t kMaxFrames = 1 << 14;
constexpr unsigned kMaxChannels = 8;

// Types that keep no rate, channel count or encoding in the file: reading back is told them.
const char *const kHeaderless[] = {"raw", "s1", "s2", "s3", "s4", "u1", "u2", "u3", "u4", "f4",
                                   "f8",  "al", "la", "lu", "ul", "sln", "ima", "vox", "cvsd",
                                   "cvu", "gsm", "lpc10", "cdda"};

bool headerless(const tul_format_handler_t *h) {
  for (const char *n : kHeaderless)
    if (strcmp(h->names[0], n) == 0) return true;
  return false;
}

bool named(const tul_format_handler_t *h, std::initializer_list<const char *> names) {
  for (const char *n : names)
    if (strcmp(h->names[0], n) == 0) return true;
  return false;
}

// Types that fill their last block with silence: how many frames such a block holds (CD
// sectors; a byte or a 12-bit pair of a mono file kept to whole words).
uint64_t padding_frames(const tul_format_handler_t *h, unsigned bits) {
  if (named(h, {"cdda"})) return 588;
  if (named(h, {"gsrt", "txw"})) return 1;
  // The library's 24-bit PARIS data comes in blocks of 10 frames.
  if (named(h, {"paf", "fap"}) && bits == 24) return 10;
  return 0;
}

// Types whose header holds the rate coarsely: a sample period in 100 ns (htk), a one-byte
// time constant (voc), whole hertz up to 65535 with a warning beyond (sndr, sndt). The rate
// read back is not compared.
bool coarse_rate(const tul_format_handler_t *h) { return named(h, {"htk", "voc", "sndr", "sndt"}); }

// Outputs that hold no audio need not read back where the type cannot say "no audio": a VOC
// reader refuses a file without a sound block, libwavpack writes no block for no samples and
// libsndfile's Sound Designer II holds nothing to recognise.
bool empty_unreadable(const tul_format_handler_t *h) { return named(h, {"voc", "wv", "sd2"}); }

// libsndfile finds no Sound Designer II file in one of fewer than 12 data bytes, and reads a
// single byte of Portable Voice Format data as none.
bool too_short_for_library(const tul_format_handler_t *h, size_t n, unsigned bits) {
  return (named(h, {"sd2"}) && (uint64_t)n * bits < 12 * 8) || (named(h, {"pvf"}) && n * bits <= 8);
}

const double kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000, 1, 100, 7350, 65535, 65536};

struct listed {
  tul_encoding_t encoding;
  unsigned size;
};

// The writer's "e s s 0 e s 0 ... 0" list as pairs; an encoding without sizes gives size 0.
std::vector<listed> listed_encodings(const tul_format_handler_t *h) {
  std::vector<listed> out;
  for (const unsigned *p = h->write_encodings; p && *p;) {
    const tul_encoding_t e = (tul_encoding_t)*p++;
    if (!*p) out.push_back({e, 0});
    for (; *p; ++p) out.push_back({e, *p});
    ++p;
  }
  return out;
}

std::vector<const tul_format_handler_t *> writers() {
  std::vector<const tul_format_handler_t *> out;
  for (const tul_format_tab_t *entry = tul_get_format_fns(); entry->fn; ++entry) {
    const tul_format_handler_t *h = entry->fn();
    if (!h->startwrite && !h->write) continue;
    if (!(h->startread || h->read)) continue;
    if (h->flags & (TUL_FILE_DEVICE | TUL_FILE_NO_STDIO | TUL_FILE_PHONY)) continue;
    out.push_back(h);
  }
  return out;
}

enum class rule { integer, float32, any32, ulaw, alaw, length };

rule rule_for(tul_encoding_t e, unsigned bits) {
  switch (e) {
    case TUL_ENCODING_SIGNED:
    case TUL_ENCODING_UNSIGNED:
    case TUL_ENCODING_FLAC:
    case TUL_ENCODING_WAVPACK: return rule::integer;
    case TUL_ENCODING_FLOAT: return bits == 64 ? rule::any32 : rule::float32;
    case TUL_ENCODING_WAVPACK_FLOAT: return rule::float32;
    case TUL_ENCODING_ULAW: return rule::ulaw;
    case TUL_ENCODING_ALAW: return rule::alaw;
    default: return rule::length;
  }
}

// Frames (per channel) a lossy codec may add at the end: its block, padded out, plus what its
// decoder delays. Beyond this a reader is making samples up.
uint64_t length_slack(tul_encoding_t e) {
  switch (e) {
    case TUL_ENCODING_GSM: return 320;
    case TUL_ENCODING_LPC10: return 180;
    case TUL_ENCODING_AMR_NB:
    case TUL_ENCODING_AMR_WB: return 320;
    case TUL_ENCODING_MPEG: return 1152 * 3;
    case TUL_ENCODING_CVSD: return 8;
    default: return 65536;  // ADPCM blocks, which grow with the rate and channels
  }
}

const char *encoding_name(tul_encoding_t e) {
  return (unsigned)e < TUL_ENCODINGS ? tul_get_encodings_info()[e].name : "?";
}

// The samples the bytes give, shaped so that the encoding can hold them exactly.
tul_sample_t shape(rule r, unsigned precision, const uint8_t *b) {
  if (r == rule::ulaw) return tli_sample_from_16(tli_ulaw2linear16[b[0]]);
  if (r == rule::alaw) return tli_sample_from_16(tli_alaw2linear16[b[0]]);
  const uint32_t v = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  switch (r) {
    case rule::integer:
      return (tul_sample_t)(precision >= 32 ? v : precision == 0 ? 0 : v & ~((UINT32_C(1) << (32 - precision)) - 1));
    case rule::float32: return (tul_sample_t)(v & 0xffffff00u);
    case rule::ulaw:
    case rule::alaw:
    case rule::any32:
    case rule::length: return (tul_sample_t)v;
  }
  return 0;
}

[[noreturn]] void finding(const char *type, const tul_format_t *ft, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

[[noreturn]] void finding(const char *type, const tul_format_t *ft, const char *fmt, ...) {
  fprintf(stderr, "roundtrip finding: type %s, %s %u-bit, %g Hz, %u channels: ", type,
          encoding_name(ft->encoding.encoding), ft->encoding.bits_per_sample, ft->signal.rate,
          ft->signal.channels);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  abort();
}

// Messages are formatted and dropped; with TUL_FUZZ_MESSAGES set (reproducing a finding) they
// go to standard error.
void swallow(unsigned level, const char *module, const char *fmt, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  if (getenv("TUL_FUZZ_MESSAGES")) fprintf(stderr, "%u %s: %s\n", level, module ? module : "", text);
}

// Every output goes into a directory of this target's own (a type may add files beside it),
// emptied after each input and removed at exit.
std::string work_directory;

void remove_work_directory() {
  std::error_code ec;
  std::filesystem::remove_all(work_directory, ec);
}

void empty_work_directory() {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(work_directory, ec))
    std::filesystem::remove_all(entry.path(), ec);
}

void make_work_directory() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tul_roundtrip_XXXXXX";
  if (!mkdtemp(templ.data())) abort();
  work_directory = templ;
  atexit(remove_work_directory);
}

void round_trip(const tul_format_handler_t *h, const uint8_t *data, size_t size) {
  const char *type = h->names[0];
  const std::vector<listed> encodings = listed_encodings(h);
  tul_encodinginfo_t asked{};
  tul_init_encodinginfo(&asked);
  tul_signalinfo_t signal = {0, 0, 0, 0, nullptr};
  if (!encodings.empty() && data[1] % (encodings.size() + 1) != 0) {
    const listed &l = encodings[data[1] % (encodings.size() + 1) - 1];
    asked.encoding = l.encoding;
    asked.bits_per_sample = l.size;
    signal.precision = tul_precision(l.encoding, l.size);
  }
  if (!signal.precision) signal.precision = 16;
  size_t nrates = 0;
  while (h->write_rates && h->write_rates[nrates]) ++nrates;
  signal.rate = nrates && data[2] & 1 ? h->write_rates[(data[2] >> 1) % nrates]
                                      : kRates[data[2] % (sizeof kRates / sizeof *kRates)];
  signal.channels = 1 + data[3] % kMaxChannels;
  const bool announce = data[4] & 1, split = data[4] & 2;
  data += 5, size -= 5;

  const std::string path = work_directory + "/out";
  // The writer decides encoding, precision, rate and channels when it opens; the samples
  // follow what it decided. Their count is known up front only where it is announced.
  tul_signalinfo_t open_signal = signal;
  open_signal.length = announce ? TUL_UNKNOWN_LEN : 0;
  tul_format_t *out = tul_open_write(path.c_str(), &open_signal, &asked, type, nullptr, nullptr);
  if (!out) return;
  const unsigned channels = out->signal.channels;
  const tul_encoding_t e = out->encoding.encoding;
  const unsigned bits = out->encoding.bits_per_sample;
  const rule r = rule_for(e, bits);
  const size_t step = r == rule::ulaw || r == rule::alaw ? 1 : 4;
  const size_t frames = std::min(size / step / (channels ? channels : 1), kMaxFrames);
  const size_t n = frames * channels;
  std::vector<tul_sample_t> samples(n);
  for (size_t i = 0; i < n; ++i) samples[i] = shape(r, out->signal.precision, data + i * step);
  if (announce) {
    // Announced lengths are given before the header is written: open again with the count.
    const tul_format_t first_open = *out;
    tul_close_discard(out);
    open_signal.length = n;
    out = tul_open_write(path.c_str(), &open_signal, &asked, type, nullptr, nullptr);
    if (!out) finding(type, &first_open, "refused on a second open with the length announced");
    if (out->signal.channels != channels || out->encoding.encoding != e)
      finding(type, &first_open, "chose differently on a second open with the length announced");
  }
  const double rate = out->signal.rate;
  const size_t first = split ? (frames / 2) * channels : n;
  size_t written = tul_write(out, samples.data(), first);
  if (first < n) written += tul_write(out, samples.data() + first, n - first);
  if (written != n) finding(type, out, "wrote %zu of %zu samples", written, n);
  tul_format_t copy = *out;  // what the writer settled on, for the messages below
  if (tul_close(out) != TUL_SUCCESS) finding(type, &copy, "close failed");

  // libsndfile misreads a Portable Voice Format header whose rate has one digit (the data
  // starts a byte early or not at all).
  if (named(h, {"pvf"}) && rate < 10) return;
  tul_signalinfo_t hint = {0, 0, 0, 0, nullptr};
  tul_encodinginfo_t hint_encoding{};
  tul_init_encodinginfo(&hint_encoding);
  if (headerless(h)) {
    hint.rate = rate;
    hint.channels = channels;
    hint_encoding.encoding = e;
    hint_encoding.bits_per_sample = bits;
  }
  tul_format_t *in = tul_open_read(path.c_str(), &hint, &hint_encoding, type);
  if ((!in || in->signal.length == 0) && ((n == 0 && empty_unreadable(h)) || too_short_for_library(h, n, bits))) {
    tul_close(in);
    return;
  }
  if (!in) finding(type, &copy, "can't read back %zu samples", n);
  if (in->signal.rate != rate && !coarse_rate(h)) finding(type, &copy, "read back at %g Hz", in->signal.rate);
  if (in->signal.channels != channels) finding(type, &copy, "read back with %u channels", in->signal.channels);
  const uint64_t pad = padding_frames(h, bits) * channels;
  const uint64_t limit = (uint64_t)n + (length_slack(e) + 1) * channels + pad;
  std::vector<tul_sample_t> back(std::min<uint64_t>(limit + 1, (uint64_t)n + (1u << 20)));
  size_t got = 0, k;
  while (got < back.size() && (k = tul_read(in, back.data() + got, back.size() - got)) > 0) got += k;
  tul_close(in);

  if (r == rule::length) {
    // libvorbis makes nothing of a single frame (its own encoder's files alike).
    if (e == TUL_ENCODING_VORBIS && n == channels && got == 0) return;
    if (got < n || got > limit) finding(type, &copy, "read back %zu samples of %zu", got, n);
    return;
  }
  // The library's PARIS blocks: a file of at most one block comes back empty.
  if (pad && named(h, {"paf", "fap"}) && n <= pad && got == 0) return;
  if (got < n || got > n + pad) finding(type, &copy, "read back %zu samples of %zu", got, n);
  // Silence is 0, or in A-law (which has no zero) the smallest step; the library's PARIS
  // blocks are padded with whatever its buffer held.
  const tul_sample_t quiet = tli_sample_from_16(8);
  if (!named(h, {"paf", "fap"}))
    for (size_t i = n; i < got; ++i)
      if (back[i] < -quiet || back[i] > quiet)
        finding(type, &copy, "padding sample %zu of %zu is %" PRId32, i, got, back[i]);
  for (size_t i = 0; i < n; ++i)
    if (back[i] != samples[i])
      finding(type, &copy, "sample %zu of %zu was %" PRId32 ", read back %" PRId32, i, n, samples[i], back[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<const tul_format_handler_t *> handlers = [] {
    tul_globals_t *g = tul_get_globals();
    g->verbosity = getenv("TUL_FUZZ_MESSAGES") ? 6 : 0;
    g->output_message_handler = swallow;
    g->repeatable = true;
    tul_init();
    tul_format_init();
    make_work_directory();
    return writers();
  }();
  if (size < 5 || handlers.empty()) return 0;
  round_trip(handlers[data[0] % handlers.size()], data, size);
  empty_work_directory();
  return 0;
}
