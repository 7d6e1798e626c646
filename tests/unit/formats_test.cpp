// The format registry and stream lifecycle: lookups, every open failure's words, inputs from
// files, standard input, commands and URLs (through a stand-in downloader), push-back of the
// bytes detection looked at, length-limited reads, seeking, and closing (header rewrites,
// write errors, failed downloads). Handlers defined here are added at run time.
#define TUL_MODULE "formats_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "fake_wget.h"
#include "messages.h"

namespace {

using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Test handlers. What they do and see is kept in g_rec.

struct Rec {
  // startread's header
  double rate = 8000;
  unsigned channels = 1;
  tul_encoding_t encoding = TUL_ENCODING_SIGNED;
  unsigned bits = 16;
  uint64_t length = 0;
  // When this is off, t_startread leaves the length as the opener set it, which shows what becomes
  // of a caller's request that no header replaces.
  bool set_length = true;
  bool read_all = true;  // startread reads the whole stream into `seen`
  bool fail_startread = false, fail_startwrite = false, fail_stopwrite = false;
  size_t read_extra = 0;  // read claims this many samples more than asked
  // what happened
  std::string seen;
  // No open in these tests starts at 99, so finding 0 here proves that startread ran and that it
  // saw the stream from its beginning.
  uint64_t offset_at_start = 99;
  int startread_calls = 0, stopread_calls = 0, startwrite_calls = 0, stopwrite_calls = 0;
  uint64_t seek_offset = 0;
};
// All the handlers share this record. SetUp replaces it before each test, and a test that opens
// several streams must replace it itself where it looks at `seen` or the counters, because they
// accumulate.
Rec g_rec;

// The input is drained before the failure switch is looked at, so even a failing start has
// consumed a command's whole output and the command can finish by itself. Reading goes through
// tli_readbuf, so bytes pushed back after detection land in `seen` as well.
int t_startread(tul_format_t *ft) {
  ++g_rec.startread_calls;
  g_rec.offset_at_start = ft->byte_offset;
  if (g_rec.read_all) {
    char buf[1000];
    size_t n;
    while ((n = tli_readbuf(ft, buf, sizeof buf)) > 0) g_rec.seen.append(buf, n);
  }
  if (g_rec.fail_startread) {
    tli_fail_errno(ft, TUL_E_HEADER, "header trouble");
    return TUL_EOF;
  }
  ft->signal.rate = g_rec.rate;
  ft->signal.channels = g_rec.channels;
  ft->encoding.encoding = g_rec.encoding;
  ft->encoding.bits_per_sample = g_rec.bits;
  // The other header values are set on each successful call, but the length only on request.
  if (g_rec.set_length) ft->signal.length = g_rec.length;
  return TUL_SUCCESS;
}
// Only `len` samples are stored even when the returned count claims more, so the false claim
// cannot overrun the caller's buffer.
size_t t_read(tul_format_t *, tul_sample_t *buf, size_t len) {
  for (size_t i = 0; i < len; ++i) buf[i] = 0;
  return len + g_rec.read_extra;
}
int t_stopread(tul_format_t *) { return ++g_rec.stopread_calls, TUL_SUCCESS; }
int t_seek(tul_format_t *, uint64_t offset) { return g_rec.seek_offset = offset, TUL_SUCCESS; }

// The header is "HDR:" and an 8-digit count: the announced length at open, the samples
// written when rewritten. Each sample is one byte 'S'.
int t_startwrite(tul_format_t *ft) {
  // The post-increment makes the first call use the announced length and each later call the
  // samples really transferred. It counts over all streams, so without a fresh g_rec a second
  // stream's first header would take the wrong branch.
  const uint64_t count = g_rec.startwrite_calls++ ? ft->transferred : ft->signal.length;
  if (g_rec.fail_startwrite) {
    tli_fail_errno(ft, TUL_E_HEADER, "header trouble");
    return TUL_EOF;
  }
  char hdr[32];
  // The fixed width keeps the header at 4 + 8 + 1 = 13 bytes for counts of up to eight digits, so
  // rewriting it at byte 0 leaves the samples behind it untouched.
  snprintf(hdr, sizeof hdr, "HDR:%08llu\n", (unsigned long long)count);
  return tli_writebuf(ft, hdr, strlen(hdr)) == strlen(hdr) ? TUL_SUCCESS : TUL_EOF;
}
size_t t_write(tul_format_t *ft, const tul_sample_t *, size_t len) {
  // One byte per sample lets the byte count from tli_writebuf serve directly as the sample count.
  std::string s(len, 'S');
  return tli_writebuf(ft, s.data(), len);
}
int t_stopwrite(tul_format_t *ft) {
  ++g_rec.stopwrite_calls;
  if (g_rec.fail_stopwrite) {
    tli_fail_errno(ft, TUL_E_HEADER, "trailer trouble");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

// Signed 16-bit is the one encoding these handlers offer, so a writer opened without an encoding
// request ends up with it.
const unsigned s16_list[] = {TUL_ENCODING_SIGNED, 16, 0, 0};

// Each use defines a function that returns the address of one static handler, which stays the same
// for the whole run, so tests can compare handler pointers. The names come last because their
// number varies, and the appended null ends them. The preprocessor shields commas only inside
// parentheses, so a lambda passed here must not have a bare comma in its body.
#define TEST_HANDLER(fn, flags, startread, read, stopread, startwrite, write, stopwrite, seek, rates, ...) \
  const tul_format_handler_t *fn() {                                                                        \
    static const char *const names[] = {__VA_ARGS__, nullptr};                                              \
    static const tul_format_handler_t h = {TUL_LIB_VERSION_CODE, "test", names, flags, startread, read,      \
                                           stopread, startwrite, write, stopwrite, seek, s16_list, rates, 0}; \
    return &h;                                                                                              \
  }

// With a single rate on offer, a device opened without a rate gets 48000, and a request for 44100
// is changed to it.
const double dev_rates[] = {48000, 0};
// Together with the stereo-only flag on its handler, this makes an 8000 Hz mono request change in
// both rate and channels.
const double rate16k[] = {16000, 0};

// Read and write, header rewritten at close by startwrite.
TEST_HANDLER(h_rw, TUL_FILE_REWIND, t_startread, t_read, t_stopread, t_startwrite, t_write, nullptr, t_seek, nullptr,
             "tstrw", "tstrw2")
// Rewrites through stopwrite.
TEST_HANDLER(h_sw, TUL_FILE_REWIND, nullptr, nullptr, nullptr, t_startwrite, t_write, t_stopwrite, nullptr, nullptr,
             "tstsw")
// No rewind.
TEST_HANDLER(h_plain, 0, nullptr, nullptr, nullptr, t_startwrite, t_write, t_stopwrite, nullptr, nullptr, "tstplain")
TEST_HANDLER(h_ro, 0, t_startread, t_read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "tstro")
TEST_HANDLER(h_wo, 0, nullptr, nullptr, nullptr, t_startwrite, t_write, nullptr, nullptr, nullptr, "tstwo")
// A type that detection can name but that has no real handler in this system.
TEST_HANDLER(h_speex, 0, t_startread, t_read, t_stopread, nullptr, nullptr, nullptr, nullptr, nullptr, "speex")
TEST_HANDLER(h_dev, TUL_FILE_DEVICE | TUL_FILE_NO_STDIO, [](tul_format_t *) { return TUL_SUCCESS; }, t_read,
             nullptr, [](tul_format_t *) { return TUL_SUCCESS; }, [](tul_format_t *, const tul_sample_t *, size_t n) { return n; },
             nullptr, nullptr, dev_rates, "tstdev")
TEST_HANDLER(h_phony, TUL_FILE_DEVICE | TUL_FILE_PHONY | TUL_FILE_NO_STDIO,
             [](tul_format_t *ft) {
               // Rate and channels are left alone on purpose: the test for pretend devices checks
               // that nobody fills them in afterwards.
               ft->encoding.encoding = TUL_ENCODING_SIGNED;
               ft->encoding.bits_per_sample = 16;
               return TUL_SUCCESS;
             },
             t_read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "tstphony")
TEST_HANDLER(h_rate, TUL_FILE_STEREO, nullptr, nullptr, nullptr, t_startwrite, t_write, nullptr, nullptr, rate16k,
             "tstrate")

std::string speex_bytes(size_t n) {
  // Detection needs "OggS" at the start and the codec name at byte 28, hence the filler up to 28.
  // The bytes after the name vary with their position, so a lost, repeated or reordered block
  // shows up in a comparison.
  std::string s = "OggS";
  s.resize(28, 'x');
  s += std::string("Speex\0", 6);
  while (s.size() < n) s.push_back((char)('a' + s.size() % 26));
  // This matters only when n is below 34, the length of the part that detection needs; it then
  // cuts the result to size.
  s.resize(n);
  return s;
}

// Common ground for the tests: handlers registered, a clean g_rec, captured messages, a private
// directory and a plain 8000 Hz mono 16-bit signal of no stated length. Tests may change sig_ and
// g_rec freely, since SetUp sets both again.
class Formats : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives a single test, so the handlers are added only by the first SetUp in
    // the process.
    static bool added = false;
    if (!added) {
      for (tul_format_fn_t fn : {h_rw, h_sw, h_plain, h_ro, h_wo, h_speex, h_dev, h_phony, h_rate})
        tli_add_format_fn(fn);
      added = true;
    }
    g_rec = Rec{};
    sig_ = {8000, 1, 16, 0, nullptr};
  }

  // The three helpers select messages by level: 1 for failures, 2 for warnings, 3 for reports.
  Texts fails() const { return messages.texts(1); }
  Texts warns() const { return messages.texts(2); }
  Texts reports() const { return messages.texts(3); }

  std::string file(const std::string &name, const std::string &content) {
    const std::string p = dir_.file(name);
    tultest::write_file(p, content);
    return p;
  }

  // Tests change the owners of stdin and stdout and the buffer size without putting them back, and
  // rely on this member for that. Being declared first, it is destroyed last, after the message
  // capture and the directory.
  tultest::SavedGlobals saved_;
  tultest::MessageCapture messages;
  tultest::TempDir dir_;
  tul_signalinfo_t sig_;
};

// ---------------------------------------------------------------------------
// Registry and lookups

struct DesignEntry {
  // The names are compared as a whole list, so their order counts and the first one is the key for
  // finding the entry.
  std::vector<std::string> names;
  uint32_t flags;
};

TEST_F(Formats, RegistryFollowsTheDesignOrderNamesAndFlags) {
  const uint32_t E = TUL_FILE_ENDIAN, B = TUL_FILE_BIG_ENDIAN, M = TUL_FILE_MONO, ST = TUL_FILE_STEREO,
                 Q = TUL_FILE_QUAD, R = TUL_FILE_REWIND;
  const std::vector<DesignEntry> design = {
      {{"aifc", "aiffc"}, E | B}, {{"aiff", "aif"}, E | B}, {{"al"}, 0}, {{"au", "snd"}, R | E | B},
      {{"avr"}, E | B | M | ST}, {{"cdda", "cdr"}, E | B | ST}, {{"cvsd", "cvs"}, M}, {{"cvu"}, M}, {{"dat"}, 0},
      {{"dff"}, E | B}, {{"dsf"}, E}, {{"dvms", "vms"}, M}, {{"f4", "f32"}, 0}, {{"f8", "f64"}, 0},
      {{"gsrt"}, E | B | M}, {{"hcom"}, E | B | M}, {{"htk"}, R | E | B | M}, {{"ima"}, M},
      {{"la"}, TUL_FILE_BIT_REVERSED}, {{"lu"}, TUL_FILE_BIT_REVERSED}, {{"maud"}, E | B | M | ST},
      {{"null"}, TUL_FILE_NO_STDIO | TUL_FILE_DEVICE | TUL_FILE_PHONY}, {{"prc"}, E | M}, {{"raw"}, 0},
      {{"s1", "s8", "sb"}, 0}, {{"s2", "s16", "sw"}, 0}, {{"s3", "s24"}, 0}, {{"s4", "s32", "sl"}, 0},
      {{"sf", "ircam"}, E}, {{"sln"}, E | M}, {{"smp"}, E | M}, {{"sndr"}, E | M}, {{"sndt"}, R | E | M},
      {{"tul"}, R}, {{"sph", "nist"}, R}, {{"8svx"}, E | B | M | ST | Q}, {{"txw"}, M},
      {{"u1", "u8", "ub", "sou", "fssd"}, 0}, {{"u2", "u16", "uw"}, 0}, {{"u3", "u24"}, 0}, {{"u4", "u32"}, 0},
      {{"ul"}, 0}, {{"voc"}, E | M | ST}, {{"vox"}, M}, {{"wav", "wavpcm", "amb"}, E}, {{"wve"}, R | E | B | M},
      {{"xa"}, E}, {{"amr-nb", "anb"}, M}, {{"amr-wb", "awb"}, M},
      {{"coreaudio"}, TUL_FILE_NO_STDIO | TUL_FILE_DEVICE}, {{"flac"}, 0}, {{"gsm"}, 0}, {{"lpc10", "lpc"}, M},
      {{"mp3", "mp2", "audio/mpeg"}, 0}, {{"sndfile", "sds"}, 0}, {{"caf"}, 0}, {{"fap"}, 0}, {{"mat4", "mat"}, 0},
      {{"mat5"}, 0}, {{"paf"}, 0}, {{"pvf"}, 0}, {{"sd2"}, 0}, {{"w64"}, 0}, {{"xi"}, 0}, {{"vorbis", "ogg"}, 0},
      {{"wv"}, 0}};
  // Position just after the last match. Searching only forward from here enforces the order, while
  // entries of the design that the registry lacks are simply passed over.
  size_t next = 0;
  const tul_format_tab_t *t = tul_get_format_fns();
  // The table ends at a null function. The handlers that SetUp adds must not turn up in it, since
  // a name such as "tstrw" would fail the search below.
  for (; t->fn; ++t) {
    EXPECT_EQ(t->name, nullptr);
    const tul_format_handler_t *h = t->fn();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->names, nullptr);
    ASSERT_NE(h->names[0], nullptr);
    std::vector<std::string> names;
    for (const char *const *n = h->names; *n; ++n) names.push_back(*n);
    SCOPED_TRACE(names[0]);
    size_t i = next;
    while (i < design.size() && design[i].names[0] != names[0]) ++i;
    // The platform's own audio device takes the device's place.
    if (i == design.size() && (h->flags & TUL_FILE_DEVICE) && !(h->flags & TUL_FILE_PHONY))
      for (i = next; i < design.size() && design[i].names[0] != "coreaudio";) ++i;
    ASSERT_LT(i, design.size()) << "not in the registry table, or out of its order";
    // Another platform's device may have been matched to this entry, so its own names and flags
    // are not compared.
    if (design[i].names[0] != "coreaudio") {
      EXPECT_EQ(names, design[i].names);
      EXPECT_EQ(h->flags, design[i].flags);
    }
    EXPECT_EQ(h->version_code, TUL_LIB_VERSION_CODE);
    // Moving past the match makes a repeated or misplaced handler fail, because its entry now lies
    // behind the search.
    next = i + 1;
  }
}

TEST_F(Formats, FindFormat) {
  EXPECT_EQ(tul_find_format("tstrw", false), h_rw());
  EXPECT_EQ(tul_find_format("TSTRW2", false), h_rw());
  // Case is ignored, and whatever follows the semicolon plays no part, so a MIME type with
  // parameters can be looked up as it stands.
  EXPECT_EQ(tul_find_format("TstRw; codecs=\"x\"", true), h_rw());
  // A prefix of a registered name is no match.
  EXPECT_EQ(tul_find_format("tstr", false), nullptr);
  EXPECT_EQ(tul_find_format(nullptr, false), nullptr);
  EXPECT_EQ(tul_find_format("tstdev", false), h_dev());
  // The second argument leaves devices out, which is how a file extension is kept from selecting
  // one.
  EXPECT_EQ(tul_find_format("tstdev", true), nullptr);
  // The first result is not checked, as the state before it does not matter here; after it, a
  // further call must answer TUL_EOF without a message.
  tul_format_init();
  EXPECT_EQ(tul_format_init(), TUL_EOF);
  EXPECT_TRUE(messages.empty());
}

TEST_F(Formats, FileExtension) {
  struct {
    const char *path, *ext;
  } cases[] = {{"a.wav", "wav"},       {"dir/a.WAV", "WAV"},     {"dir.d/noext", nullptr}, {"noext", nullptr},
               {"a.tar.gz", "gz"},     {"x/.hidden", "hidden"}, {"trailing.", ""},       {"", nullptr},
               {"/abs/p.d/f.s16", "s16"}, {"dir/", nullptr}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    const char *e = tli_find_file_extension(c.path);
    if (!c.ext)
      EXPECT_EQ(e, nullptr);
    else
      EXPECT_STREQ(e, c.ext);
  }
  EXPECT_EQ(tli_find_file_extension(nullptr), nullptr);
}

TEST_F(Formats, WriteHandlerChoice) {
  const char *type = nullptr;
  // The extension is matched without regard to case, but the type handed back keeps the caller's
  // spelling.
  EXPECT_EQ(tul_write_handler("o.TSTRW", nullptr, &type), h_rw());
  EXPECT_STREQ(type, "TSTRW");
  // A type given explicitly wins over the extension, even one that names nothing, as here.
  EXPECT_EQ(tul_write_handler("o.x", "tstplain", &type), h_plain());
  EXPECT_STREQ(type, "tstplain");
  // A device is accepted by explicit type, while "o.tstdev" in the table below is refused as an
  // extension.
  EXPECT_EQ(tul_write_handler("default", "tstdev", &type), h_dev());
  EXPECT_TRUE(messages.empty());

  struct {
    const char *path, *type, *message;
  } cases[] = {
      {"o.wav", "zzz", "no handler for given file type `zzz'"},
      {"dir.d/noext", nullptr, "can't determine type of `dir.d/noext'"},
      {"o.zzz", nullptr, "no handler for file extension `zzz'"},
      {"o.tstdev", nullptr, "no handler for file extension `tstdev'"},
      {"o.tstro", nullptr, "file type `tstro' isn't writable"},
      {"o", "tstro", "file type `tstro' isn't writable"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    messages.clear();
    // Cleared for each case because the last check demands that a failed choice leaves no type
    // behind.
    type = nullptr;
    // Without chosen_type the query is silent.
    EXPECT_EQ(tul_write_handler(c.path, c.type, nullptr), nullptr);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(tul_write_handler(c.path, c.type, &type), nullptr);
    EXPECT_EQ(fails(), Texts{c.message});
    EXPECT_EQ(messages[0].module, "formats");
    EXPECT_EQ(type, nullptr);
  }
  messages.clear();
  // With neither path nor type there is nothing to name in a message, so the answer is a silent
  // null.
  EXPECT_EQ(tul_write_handler(nullptr, nullptr, &type), nullptr);
  EXPECT_TRUE(messages.empty());
}

// ---------------------------------------------------------------------------
// Opening for reading

TEST_F(Formats, ReadOpenFailureMessages) {
  const std::string missing = dir_.file("nosuch.tstrw");
  const std::string noext = file("noext", "nothing to detect here");
  const std::string unknown = file("a.qqq", "nothing");
  // Contents that detection knows as Ogg Opus, stored below under an extension that has a working
  // handler. The expected failure shows that detection outranks the extension.
  std::string opus = "OggS";
  opus.resize(28, 'x');
  opus += "OpusHead";
  const std::string opusfile = file("a.tstrw", opus);
  const std::string plain = file("p.tstrw", "plain");
  struct {
    std::string path;
    const char *type;
    std::string message;
  } cases[] = {
      {missing, nullptr, "can't open input file `" + missing + "': No such file or directory"},
      {missing, "tstrw", "can't open input file `" + missing + "': No such file or directory"},
      {plain, "zzz", "no handler for given file type `zzz'"},
      {noext, nullptr, "can't determine type of file `" + noext + "'"},
      {unknown, nullptr, "no handler for file extension `qqq'"},
      {file("d.tstdev", "device by extension"), nullptr, "no handler for file extension `tstdev'"},
      {opusfile, nullptr, "no handler for detected file type `opus'"},
      {plain, "tstwo", "file type `tstwo' isn't readable"},
      {"|exit 0", "tstwo", "file type `tstwo' isn't readable"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    messages.clear();
    // Each case must produce exactly one failure message, so an error reported again by an outer
    // step would be caught as well.
    EXPECT_EQ(tul_open_read(c.path.c_str(), nullptr, nullptr, c.type), nullptr);
    EXPECT_EQ(fails(), Texts{c.message});
    for (const tultest::Message &m : messages) EXPECT_EQ(m.module, "formats");
  }
  messages.clear();
  tul_open_read(opusfile.c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(reports(), Texts{"detected file format type `opus'"});
  // Extensions in any case; a device by its explicit type.
  tul_format_t *ft = tul_open_read(file("UP.TSTRW", "x").c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // The file type keeps the spelling of the extension although the lookup ignores case.
  EXPECT_STREQ(ft->filetype, "TSTRW");
  tul_close(ft);
  // No file of this relative name is created. A handler without stdio opens none, so naming the
  // type is enough.
  ft = tul_open_read("d.tstdev", nullptr, nullptr, "tstdev");
  ASSERT_NE(ft, nullptr);
  tul_close(ft);
}

TEST_F(Formats, HandlerAndFormatFailures) {
  const std::string p = file("h.tstrw", "data");
  g_rec.fail_startread = true;
  EXPECT_EQ(tul_open_read(p.c_str(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open input file `" + p + "': header trouble"});
  // A start that failed must not be followed by a stop, in contrast to the bad formats below.
  EXPECT_EQ(g_rec.stopread_calls, 0);

  struct {
    double rate;
    unsigned channels, bits;
    std::string reason;
  } cases[] = {
      {0, 1, 16, "sampling rate was not specified"},
      {8000, 1, 0, "data encoding or sample size was not specified"},
      {-1, 1, 16, "sampling rate -1 is not a positive finite number"},
      {HUGE_VAL, 1, 16, "sampling rate inf is not a positive finite number"},
      {8000, 70000, 16, "70000 channels is more than the 65535 allowed"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reason);
    // This also switches off fail_startread, so startread succeeds from here on and it is the
    // header's values that are rejected afterwards.
    g_rec = Rec{};
    g_rec.rate = c.rate, g_rec.channels = c.channels, g_rec.bits = c.bits;
    messages.clear();
    EXPECT_EQ(tul_open_read(p.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(fails(), Texts{"bad input format for file `" + p + "': " + c.reason});
    // The handler started, so it was stopped again.
    EXPECT_EQ(g_rec.stopread_calls, 1);
  }
  g_rec = Rec{};
  // The largest count allowed must open; the table above holds one beyond the limit.
  g_rec.channels = 65535;
  tul_format_t *ft = tul_open_read(p.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
}

TEST_F(Formats, ReadOpenFillsTheStream) {
  const std::string p = file("f.tstrw", "0123456789");
  g_rec.channels = 0;  // made 1
  tul_format_t *ft = tul_open_read(p.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->mode, 'r');
  EXPECT_STREQ(ft->filename, p.c_str());
  EXPECT_STREQ(ft->filetype, "tstrw");
  EXPECT_TRUE(ft->seekable);
  EXPECT_EQ(ft->io_kind, TUL_IO_FILE);
  EXPECT_EQ(ft->signal.channels, 1u);
  // The handler sets no precision. The 16 follows from its signed 16-bit encoding.
  EXPECT_EQ(ft->signal.precision, 16u);
  EXPECT_EQ(ft->encoding.reverse_bytes, TUL_OPTION_NO);
  EXPECT_EQ(ft->encoding.reverse_bits, TUL_OPTION_NO);
  // Nobody supplied a compression value, and infinity marks that.
  EXPECT_TRUE(std::isinf(ft->encoding.compression));
  EXPECT_EQ(g_rec.seen, "0123456789");
  EXPECT_EQ(g_rec.offset_at_start, 0u);
  EXPECT_EQ(ft->handler.startread, h_rw()->startread);
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_EQ(g_rec.stopread_calls, 1);
  EXPECT_TRUE(fails().empty());
}

TEST_F(Formats, AssertedSignalAndIgnoredLength) {
  const std::string p = file("f.tstrw", "x");
  g_rec.set_length = false;
  // The request differs from the header in rate and channels. The header wins both times, with one
  // warning for each.
  tul_signalinfo_t asked = {44100, 2, 0, TUL_IGNORE_LENGTH, nullptr};
  tul_format_t *ft = tul_open_read(p.c_str(), &asked, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // The handler left the request in place: it means "unknown".
  EXPECT_EQ(ft->signal.length, 0u);
  EXPECT_EQ(warns(), (Texts{"can't set sample rate 44100; using 8000", "can't set 2 channels; using 1"}));
  tul_close(ft);
}

TEST_F(Formats, DeviceDefaultsAndPhony) {
  tul_format_t *ft = tul_open_read("default", nullptr, nullptr, "tstdev");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->file, nullptr);
  // The device's startread sets nothing, so all these values are defaults filled in by the opener:
  // the rate from the handler's list, two channels and signed 16-bit samples.
  EXPECT_EQ(ft->signal.rate, 48000);
  EXPECT_EQ(ft->signal.channels, 2u);
  EXPECT_EQ(ft->signal.precision, 16u);
  EXPECT_EQ(ft->encoding.encoding, TUL_ENCODING_SIGNED);
  EXPECT_EQ(ft->encoding.bits_per_sample, 16u);
  tul_close(ft);

  tul_signalinfo_t asked = {8000, 0, 0, 0, nullptr};
  ft = tul_open_read("", &asked, nullptr, "tstphony");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.channels, 0u);  // not defaulted for a pretend device
  EXPECT_EQ(ft->signal.rate, 8000);
  tul_close(ft);
  EXPECT_TRUE(messages.empty()) << messages[0].text;
}

TEST_F(Formats, StandardInput) {
  const std::string junk = file("junk", "nothing to detect here at all");
  // This redirects standard input for the whole process, not just for one stream, and it is not
  // undone here.
  ASSERT_NE(freopen(junk.c_str(), "rb", stdin), nullptr);
  // The owner is cleared first, so that the first open gets as far as examining the contents.
  tul_get_globals()->stdin_in_use_by = nullptr;
  // A regular file on standard input is examined; with no extension nothing names a type.
  EXPECT_EQ(tul_open_read("-", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't determine type of `-'"});
  messages.clear();
  // The failed open above still holds standard input under the name "audio input", so even an
  // explicit type is now refused.
  EXPECT_EQ(tul_open_read("-", nullptr, nullptr, "tstrw"), nullptr);
  EXPECT_EQ(fails(), Texts{"`-' (stdin) already in use by `audio input'"});
  messages.clear();
  // The owner may be any text; it is quoted in the message as it stands.
  tul_get_globals()->stdin_in_use_by = "the effects file";
  EXPECT_EQ(tul_open_read("-", nullptr, nullptr, "tstrw"), nullptr);
  EXPECT_EQ(fails(), Texts{"`-' (stdin) already in use by `the effects file'"});
}

// ---------------------------------------------------------------------------
// Commands, URLs and literal names

TEST_F(Formats, PipeDetectionKeepsEveryByte) {
  // The sizes lie above, below and exactly at 256 bytes. The next test shows that a buffer of 255
  // is too small for detection, so these are the cases where looking ahead could drop or invent
  // bytes.
  for (size_t size : {1000u, 100u, 256u}) {
    SCOPED_TRACE(size);
    g_rec = Rec{};
    messages.clear();
    const std::string data = speex_bytes(size);
    const std::string p = file("s.bin", data);
    tul_format_t *ft = tul_open_read(("|cat '" + p + "'").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(reports(), Texts{"detected file format type `speex'"});
    EXPECT_EQ(ft->io_kind, TUL_IO_PIPE);
    EXPECT_FALSE(ft->seekable);
    // Detection has already taken bytes from the pipe. Pushing them back returns the offset to 0,
    // so the handler sees an untouched stream.
    EXPECT_EQ(g_rec.offset_at_start, 0u);
    EXPECT_EQ(g_rec.seen, data);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    EXPECT_TRUE(fails().empty());
  }
  // A regular file is rewound after detection.
  g_rec = Rec{};
  const std::string data = speex_bytes(5000);
  tul_format_t *ft = tul_open_read(file("s.bin", data).c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(g_rec.seen, data);
  EXPECT_EQ(g_rec.offset_at_start, 0u);
  tul_close(ft);
}

TEST_F(Formats, PipeWithoutDetectedTypeIsAssumedTul) {
  // The contents are a genuine RIFF/WAVE start that detection would recognise, so its absence from
  // the reports shows that nothing was examined. The length of 12 keeps the zero bytes in the size
  // field.
  const std::string wav = file("w.bin", std::string("RIFF\x24\0\0\0WAVE", 12) + std::string(300, '\0'));
  const std::string name = "|cat '" + wav + "'";
  // A buffer too small for detection: nothing is tried.
  tul_get_globals()->input_bufsiz = 255;
  tul_format_t *ft = tul_open_read(name.c_str(), nullptr, nullptr, nullptr);
  // Whether the assumed type can make sense of the data does not matter here; only the reports
  // count, so either outcome of the open is accepted.
  if (ft) tul_close(ft);
  // A fatal check, because indexing an empty list on the next line would be undefined behaviour.
  ASSERT_FALSE(reports().empty());
  EXPECT_EQ(reports()[0], "assuming input pipe `" + name + "' has file-type `tul'");
  for (const std::string &r : reports()) EXPECT_EQ(r.find("detected"), std::string::npos) << r;

  messages.clear();
  tul_get_globals()->input_bufsiz = 0;
  const std::string junk = "|cat '" + file("j.bin", std::string(300, 'j')) + "'";
  ft = tul_open_read(junk.c_str(), nullptr, nullptr, nullptr);
  if (ft) tul_close(ft);
  ASSERT_FALSE(reports().empty());
  EXPECT_EQ(reports()[0], "assuming input pipe `" + junk + "' has file-type `tul'");
}

TEST_F(Formats, EachMagicIsDetectedFromFileAndPipe) {
  // The explicit length keeps zero bytes inside a magic and leaves out the literal's own
  // terminator.
  auto bin = [](const char *s, size_t n) { return std::string(s, n); };
  // Fills up to the offset where the next part of a magic must stand. For "hcom", "FSSD" stands at
  // 65 and further filler puts "HCOM" at 128.
  auto pad = [](std::string s, size_t n) { return s.resize(n, 'x'), s; };
  const std::vector<std::pair<std::string, std::string>> magics = {
      {"voc", bin("Creative Voice File\x1A", 20)}, {"smp", "SOUND SAMPLE DATA"}, {"wve", "ALawSoundFile**"},
      {"gsrt", pad("", 16) + bin("ring.bin\0", 9)}, {"amr-wb", "#!AMR-WB\n"},
      {"prc", bin("\x37\x00\x00\x10\x6D\x00\x00\x10", 8)}, {"sph", "NIST_1A"}, {"amr-nb", "#!AMR\n"},
      {"txw", "LM8953"}, {"sndt", "SOUND\x1A"}, {"vorbis", pad("OggS", 29) + "vorbis"},
      {"opus", pad("OggS", 28) + "OpusHead"}, {"speex", pad("OggS", 28) + bin("Speex\0", 6)},
      {"hcom", pad(pad("", 65) + "FSSD", 128) + "HCOM"}, {"wav", "RIFF1234WAVE"}, {"wav", "RIFX1234WAVE"},
      {"wav", "RF641234WAVE"}, {"aiff", "FORM1234AIFF"}, {"aifc", "FORM1234AIFC"}, {"8svx", "FORM12348SVX"},
      {"maud", "FORM1234MAUD"}, {"xa", bin("XA\0\0", 4)}, {"xa", bin("XAI\0", 4)}, {"xa", bin("XAJ\0", 4)},
      {"au", ".snd"}, {"au", "dns."}, {"au", bin("\0ds.", 4)}, {"au", bin(".sd\0", 4)}, {"flac", "fLaC"},
      {"avr", "2BIT"}, {"caf", "caff"}, {"wv", "wvpk"}, {"paf", " paf"}, {"sf", bin("\x64\xA3\x01\x00", 4)},
      {"sf", bin("\x00\x01\xA3\x64", 4)}, {"sf", bin("\x64\xA3\x02\x00", 4)}, {"sf", bin("\x00\x02\xA3\x64", 4)},
      {"sf", bin("\x64\xA3\x03\x00", 4)}, {"sf", bin("\x00\x03\xA3\x64", 4)}, {"sf", bin("\x64\xA3\x04\x00", 4)},
      {"tul", ".Tul"}, {"tul", "luT."}, {"sndr", std::string(8, '\0')}};
  int i = 0;
  for (const auto &[type, magic] : magics) {
    SCOPED_TRACE(type);
    // The eight zero bytes for "sndr" count as a magic only under the extension .snd, so that file
    // needs the name. The pipe's command ends in the same path and so carries the extension too.
    const std::string p = file("m" + std::to_string(i++) + (type == "sndr" ? ".snd" : ".bin"), magic);
    for (const std::string &name : {p, "|cat " + p}) {
      messages.clear();
      g_rec = Rec{};
      // Whatever the type's own handler makes of these few bytes, detection has spoken first.
      if (tul_format_t *ft = tul_open_read(name.c_str(), nullptr, nullptr, nullptr)) tul_close(ft);
      ASSERT_FALSE(reports().empty()) << name;
      EXPECT_EQ(reports()[0], "detected file format type `" + type + "'") << name;
    }
  }
  // The same zero bytes under another extension are not detected.
  messages.clear();
  const std::string raw = file("z.tstrw", std::string(8, '\0'));
  tul_format_t *ft = tul_open_read(raw.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_TRUE(reports().empty());
  tul_close(ft);
}

TEST_F(Formats, FailedCommandIsReported) {
  // The shell cannot find the command: nothing arrives, and the status explains why.
  EXPECT_EQ(tul_open_read("|no-such-command-for-tul-tests 2>/dev/null", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open input pipe `|no-such-command-for-tul-tests 2>/dev/null': command exited "
                           "with status 127"});

  // Everything read, then the command failed: an error at close.
  messages.clear();
  const std::string data = speex_bytes(600);
  // The command delivers every byte and fails only afterwards, so the open succeeds and close is
  // the first chance to tell.
  const std::string name = "|cat '" + file("s.bin", data) + "'; exit 3";
  tul_format_t *ft = tul_open_read(name.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(g_rec.seen, data);
  EXPECT_EQ(tul_close(ft), TUL_EOF);
  EXPECT_EQ(fails(), Texts{"error reading input pipe `" + name + "': command exited with status 3"});

  // A header cut short by the failure: the status is the reason given.
  messages.clear();
  g_rec = Rec{};
  // startread drains the pipe and then fails with its own text, yet the message must name the
  // command's status, the likelier cause of a short header.
  g_rec.fail_startread = true;
  const std::string short_name = "|printf abc; exit 5";
  EXPECT_EQ(tul_open_read(short_name.c_str(), nullptr, nullptr, "tstrw"), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open input pipe `" + short_name + "': command exited with status 5"});

  // Closed before the end: the command is cut off, which is no failure.
  messages.clear();
  g_rec = Rec{};
  // Needed because `yes` never ends: with read_all on, startread would loop for ever.
  g_rec.read_all = false;
  ft = tul_open_read("|yes", nullptr, nullptr, "tstrw");
  ASSERT_NE(ft, nullptr);
  // Ending a command that is still writing is the reader's choice, so its cut-off must not count
  // as an error.
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_TRUE(messages.empty()) << messages[0].text;
}

TEST_F(Formats, UrlIsFetchedWithoutShell) {
  const std::string data = speex_bytes(700);
  tultest::FakeWget wget(dir_, data, 0);
  // The URL holds a blank, a quote, an ampersand and two forms of command substitution. Were it
  // passed through a shell, the touch commands would create the files looked for below.
  const std::string url = "http://example.invalid/a b?x=1&y=$(touch " + dir_.file("pwned") + ")';`touch " +
                          dir_.file("pwned2") + "`";
  tul_format_t *ft = tul_open_read(url.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->io_kind, TUL_IO_URL);
  EXPECT_EQ(g_rec.seen, data);
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_TRUE(fails().empty());
  // The log has one argument per line, so the URL is seen to arrive whole despite its blank. The
  // "--" before it ends the options, so nothing after it is parsed as one.
  EXPECT_EQ(tultest::read_file(wget.args),
            "--quiet\n--output-document=-\n--check-certificate=on\n--\n" + url + "\n");
  EXPECT_FALSE(tultest::file_exists(dir_.file("pwned")));
  EXPECT_FALSE(tultest::file_exists(dir_.file("pwned2")));
  // Scheme names in any case.
  g_rec = Rec{};
  ft = tul_open_read("FTP://example.invalid/x", nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->io_kind, TUL_IO_URL);
  tul_close(ft);
}

TEST_F(Formats, FailedDownloadIsAnError) {
  {  // Nothing fetched.
    // Nothing arrives and the downloader exits with 8, so the open itself fails and gives that
    // status as the reason.
    tultest::FakeWget wget(dir_, "", 8);
    EXPECT_EQ(tul_open_read("https://example.invalid/a.tstrw", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(fails(), Texts{"can't open input file URL `https://example.invalid/a.tstrw': wget exited with status 8"});
  }
  messages.clear();
  {  // Part of it fetched, then the download broke off.
    const std::string data = speex_bytes(1000);
    tultest::FakeWget wget(dir_, data, 4);
    tul_format_t *ft = tul_open_read("https://example.invalid/a", nullptr, nullptr, nullptr);
    // The bytes that came are enough for a header, so the open succeeds. The break shows only in
    // the exit status, which close collects.
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(g_rec.seen, data);
    EXPECT_EQ(tul_close(ft), TUL_EOF);
    EXPECT_EQ(fails(), Texts{"error reading input file URL `https://example.invalid/a': wget exited with status 4"});
  }
  messages.clear();
  {  // No downloader at all.
    const char *p = getenv("PATH");
    // A copy is taken because the pointer from getenv need not stay valid once setenv has changed
    // the variable.
    const std::string old = p ? p : "";
    // The directory named here does not exist, so no program can be found. The failure is then the
    // system's error from starting the program and not an exit status.
    setenv("PATH", dir_.file("empty").c_str(), 1);
    EXPECT_EQ(tul_open_read("http://example.invalid/a", nullptr, nullptr, nullptr), nullptr);
    // Restored before the check, so later commands can be found again whatever the check says.
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(fails(), Texts{"can't open input file URL `http://example.invalid/a': No such file or directory"});
  }
}

TEST_F(Formats, ChildrenStartWithDefaultSignals) {
  struct sigaction ign {}, old_int{}, old_pipe{};
  // Ignored signals and the blocked mask survive an exec. The child would inherit all three
  // settings unless tli_xfopen put them back to their defaults.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &old_mask);

  tul_io_kind_t kind;
  // /proc/self is grep's own entry, so this Linux file shows the child's masks and not those of
  // the test.
  FILE *fp = tli_xfopen("|grep -E '^Sig(Blk|Ign):' /proc/self/status", "rb", 0, &kind);

  // All three settings are undone before the first fatal check, so a failure cannot leave the
  // process with changed signals for the tests that follow.
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(kind, TUL_IO_PIPE);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  EXPECT_EQ(tli_xfclose(fp, kind, nullptr, 0), 0);
  // Starting from all ones keeps a value that was never parsed from passing as zero.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(sscanf(out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked, 0u);
  // Signals 1-31; the C library keeps its two internal signals (32, 33) to itself.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << out;
}

TEST_F(Formats, LiteralNamesHaveNoSpecialMeaning) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The special characters must come first in the name, which rules out a directory in front of
  // it, so the test works inside its own directory and returns at the end.
  ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  tultest::write_file("|lit.tstrw", "bar");
  tultest::write_file("-", "dash");
  tultest::FakeWget wget(dir_, "", 0);

  tul_format_t *ft = tli_open_read_literal("|lit.tstrw", nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->io_kind, TUL_IO_FILE);
  EXPECT_EQ(g_rec.seen, "bar");
  tul_close(ft);

  g_rec = Rec{};
  tul_get_globals()->stdin_in_use_by = nullptr;
  ft = tli_open_read_literal("-", nullptr, nullptr, "tstrw");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(g_rec.seen, "dash");
  // The owner is still null, so "-" was opened as an ordinary file and standard input was not
  // claimed.
  EXPECT_EQ(tul_get_globals()->stdin_in_use_by, nullptr);
  tul_close(ft);

  messages.clear();
  // The whole URL is taken as a relative path whose directories do not exist.
  EXPECT_EQ(tli_open_read_literal("http://example.invalid/x.tstrw", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open input file `http://example.invalid/x.tstrw': No such file or directory"});
  EXPECT_FALSE(tultest::file_exists(wget.args));

  // The same name typed on the command line is a command.
  messages.clear();
  EXPECT_EQ(tul_open_read("|lit.tstrw 2>/dev/null", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open input pipe `|lit.tstrw 2>/dev/null': command exited with status 127"});
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Formats, MemoryStreamsAreNotBacked) {
  char buf[16];
  // The buffer is not used: the request ends like an open of a file with an empty name, hence the
  // empty quotes in the message.
  EXPECT_EQ(tul_open_mem_read(buf, sizeof buf, &sig_, nullptr, "tstrw"), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open input file `': No such file or directory"});
  messages.clear();
  EXPECT_EQ(tul_open_mem_write(buf, sizeof buf, &sig_, nullptr, "tstrw", nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open output file `': No such file or directory"});
  messages.clear();
  char *loc = nullptr;
  size_t size = 0;
  // Neither a type nor an extension is given here, so this one already stops at the choice of a
  // handler and never gets to an open.
  EXPECT_EQ(tul_open_memstream_write(&loc, &size, &sig_, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't determine type of `'"});
}

// ---------------------------------------------------------------------------
// Reading and seeking

TEST_F(Formats, ReadIsLimitedByLength) {
  g_rec.length = 1000;
  tul_format_t *ft = tul_open_read(file("r.tstrw", "x").c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  tul_sample_t buf[100];
  size_t total = 0;
  // Nine reads of 100 and one of 90 make 990. Of the stated 1000 only 10 remain, so the next
  // request for 100 is cut to 10 and the one after it to nothing.
  for (int i = 0; i < 9; ++i) total += tul_read(ft, buf, 100);
  total += tul_read(ft, buf, 90);
  EXPECT_EQ(total, 990u);
  EXPECT_EQ(tul_read(ft, buf, 100), 10u);
  EXPECT_EQ(tul_read(ft, buf, 100), 0u);
  EXPECT_EQ(ft->transferred, 1000u);
  // A handler claiming more than it was asked for has delivered nothing.
  ft->signal.length = 0;
  g_rec.read_extra = 1;
  // The whole result is discarded and transferred stays at 1000, so a caller cannot walk past the
  // end of its buffer on the strength of a false count.
  EXPECT_EQ(tul_read(ft, buf, 50), 0u);
  EXPECT_EQ(ft->transferred, 1000u);
  g_rec.read_extra = 0;
  EXPECT_EQ(tul_read(ft, buf, 50), 50u);  // no length: no limit
  tul_close(ft);
  EXPECT_EQ(tul_read(nullptr, buf, 1), 0u);
}

TEST_F(Formats, Seek) {
  const std::string p = file("s.tstrw", "x");
  tul_format_t *ft = tul_open_read(p.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(tul_seek(ft, 5, TUL_SEEK_SET), TUL_SUCCESS);
  EXPECT_EQ(g_rec.seek_offset, 5u);
  // Only absolute positions are accepted, and a refused seek leaves the transferred count alone.
  EXPECT_EQ(tul_seek(ft, 6, SEEK_CUR), TUL_EOF);
  EXPECT_EQ(ft->transferred, 0u);
  tul_close(ft);
  // A handler without seek, and a stream that is not a regular file.
  ft = tul_open_read(p.c_str(), nullptr, nullptr, "tstro");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(tul_seek(ft, 0, TUL_SEEK_SET), TUL_EOF);
  tul_close(ft);
  ft = tul_open_read(("|cat '" + p + "'").c_str(), nullptr, nullptr, "tstrw");
  ASSERT_NE(ft, nullptr);
  // Cleared because it still holds the 5 from the first stream. The tstrw handler does have a seek
  // function, so finding 0 afterwards proves that the pipe was refused before the handler was
  // asked.
  g_rec.seek_offset = 0;
  EXPECT_EQ(tul_seek(ft, 7, TUL_SEEK_SET), TUL_EOF);
  EXPECT_EQ(g_rec.seek_offset, 0u);
  tul_close(ft);
}

// ---------------------------------------------------------------------------
// Opening for writing

int g_asked = 0;
// Both predicates count their calls. Zero denies the overwrite and one allows it. The counter is
// not part of g_rec, so SetUp leaves it alone and the test must clear it.
int deny(const char *) { return ++g_asked, 0; }
int allow(const char *) { return ++g_asked, 1; }

TEST_F(Formats, WriteOpenFailureMessages) {
  const std::string nodir = dir_.file("nodir/x.tstrw");
  // The file name and the signal are both required, and either one missing gives the same message.
  EXPECT_EQ(tul_open_write(nullptr, &sig_, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(tul_open_write("o.tstrw", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), (Texts{"must specify file name and signal parameters to write file",
                            "must specify file name and signal parameters to write file"}));
  messages.clear();
  EXPECT_EQ(tul_open_write(nodir.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open output file `" + nodir + "': No such file or directory"});
  messages.clear();
  tul_get_globals()->stdout_in_use_by = "someone";
  EXPECT_EQ(tul_open_write("-", &sig_, nullptr, "tstrw", nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"`-' (stdout) already in use by `someone'"});
  messages.clear();
  EXPECT_EQ(tul_open_write("o.zzz", &sig_, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"no handler for file extension `zzz'"});
}

TEST_F(Formats, OverwritePredicate) {
  const std::string p = file("o.tstplain", "precious");
  g_asked = 0;
  EXPECT_EQ(tul_open_write(p.c_str(), &sig_, nullptr, nullptr, nullptr, deny), nullptr);
  EXPECT_EQ(fails(), Texts{"permission to overwrite `" + p + "' denied"});
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(tultest::read_file(p), "precious");

  tul_format_t *ft = tul_open_write(p.c_str(), &sig_, nullptr, nullptr, nullptr, allow);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(g_asked, 2);
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  // No length was announced and nothing was written, so the header holds zero and the old contents
  // are gone completely.
  EXPECT_EQ(tultest::read_file(p), "HDR:00000000\n");

  tultest::write_file(p, "precious");
  ft = tul_open_write(p.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);  // no predicate: replaced
  ASSERT_NE(ft, nullptr);
  tul_close(ft);
  EXPECT_EQ(tultest::read_file(p), "HDR:00000000\n");

  // A new file and a file that is not regular are never asked about.
  ft = tul_open_write(dir_.file("new.tstplain").c_str(), &sig_, nullptr, nullptr, nullptr, deny);
  ASSERT_NE(ft, nullptr);
  tul_close(ft);
  ft = tul_open_write("/dev/null", &sig_, nullptr, "tstplain", nullptr, deny);
  ASSERT_NE(ft, nullptr);
  EXPECT_FALSE(ft->seekable);
  tul_close(ft);
  EXPECT_EQ(g_asked, 2);
}

TEST_F(Formats, FailedWriteOpenRemovesWhatItCreated) {
  g_rec.fail_startwrite = true;
  const std::string fresh = dir_.file("fresh.tstplain");
  EXPECT_EQ(tul_open_write(fresh.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"can't open output file `" + fresh + "': header trouble"});
  // The failing startwrite leaves no empty file behind under the requested name.
  EXPECT_FALSE(tultest::file_exists(fresh));

  const std::string old = file("old.tstplain", "old contents");
  EXPECT_EQ(tul_open_write(old.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(tultest::read_file(old), "old contents");  // an existing file is replaced only at a good close

  // What is not a regular file stays.
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(tul_open_write(fifo.c_str(), &sig_, nullptr, "tstplain", nullptr, nullptr), nullptr);
  // Only the existence of the FIFO matters, so the contents of `st` are not looked at.
  struct stat st;
  EXPECT_EQ(stat(fifo.c_str(), &st), 0);

  // A bad format after a successful start: stopped again, and removed.
  g_rec = Rec{};
  messages.clear();
  tul_signalinfo_t bad = {-1, 1, 16, 0, nullptr};
  EXPECT_EQ(tul_open_write(fresh.c_str(), &bad, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"bad format for output file `" + fresh + "': sampling rate -1 is not a positive finite number"});
  EXPECT_EQ(g_rec.stopwrite_calls, 1);
  EXPECT_FALSE(tultest::file_exists(fresh));
  messages.clear();
  tul_signalinfo_t many = {8000, 70000, 16, 0, nullptr};
  EXPECT_EQ(tul_open_write(fresh.c_str(), &many, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(fails(), Texts{"bad format for output file `" + fresh + "': 70000 channels is more than the 65535 allowed"});
  EXPECT_FALSE(tultest::file_exists(fresh));
}

TEST_F(Formats, WriteOpenFillsTheStream) {
  tul_comments_t comments = nullptr;
  tul_append_comment(&comments, "Title=x");
  tul_oob_t oob{};
  oob.comments = comments;
  oob.instr.midi_note = 60;
  const std::string p = dir_.file("w.tstrw");
  sig_.length = 10;
  tul_format_t *ft = tul_open_write(p.c_str(), &sig_, nullptr, nullptr, &oob, nullptr);
  // The caller's comments are freed before the stream's are examined, so the checks below hold
  // only if the stream has its own copy.
  tul_delete_comments(&comments);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->mode, 'w');
  EXPECT_STREQ(ft->filetype, "tstrw");
  EXPECT_STREQ(ft->filename, p.c_str());
  EXPECT_TRUE(ft->seekable);
  EXPECT_EQ(ft->encoding.encoding, TUL_ENCODING_SIGNED);
  EXPECT_EQ(ft->encoding.bits_per_sample, 16u);
  EXPECT_EQ(ft->oob.instr.midi_note, 60);
  ASSERT_EQ(tul_num_comments(ft->oob.comments), 1u);
  EXPECT_STREQ(ft->oob.comments[0], "Title=x");
  EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
  EXPECT_TRUE(messages.empty()) << messages[0].text;
}

TEST_F(Formats, WriteLengthFollowsChosenRateAndChannels) {
  // 800 samples at 8000 Hz mono last a tenth of a second. The same time at 16000 Hz in stereo
  // takes 800 x 2 x 2 = 3200 samples, and the header must announce that figure.
  sig_ = {8000, 1, 16, 800, nullptr};
  tul_format_t *ft = tul_open_write(dir_.file("o.tstrate").c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.rate, 16000);
  EXPECT_EQ(ft->signal.channels, 2u);
  EXPECT_EQ(ft->signal.length, 3200u);
  EXPECT_EQ(warns(), (Texts{"tstrate can't encode at 8000Hz; using 16000Hz",
                            "tstrate can't encode mono; setting channels to 2"}));
  tul_close(ft);
  // The chain's "unknown" is unknown here too.
  sig_.length = TUL_UNKNOWN_LEN;
  ft = tul_open_write(dir_.file("o.tstrate").c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.length, 0u);
  tul_close(ft);
}

TEST_F(Formats, DeviceOutputReports) {
  sig_ = {44100, 2, 16, 0, nullptr};
  tul_format_t *ft = tul_open_write("default", &sig_, nullptr, "tstdev", nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->file, nullptr);
  EXPECT_EQ(warns(), Texts{"tstdev can't encode at 44100Hz; using 48000Hz"});
  // The warning already told the user about the change of rate, so the comparison with the request
  // afterwards appears only as a report.
  EXPECT_EQ(reports(), Texts{"can't set sample rate 44100; using 48000"});
  tul_close(ft);
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(Formats, RewindHeaderAtClose) {
  const std::string p = dir_.file("r.tstrw");
  // The sample values are irrelevant, because t_write stores an 'S' for each one.
  tul_sample_t buf[10] = {};
  {  // The announced count was right: nothing more is called.
    sig_.length = 10;
    tul_format_t *ft = tul_open_write(p.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(tul_write(ft, buf, 10), 10u);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    EXPECT_EQ(g_rec.startwrite_calls, 1);
    EXPECT_EQ(tultest::read_file(p), "HDR:00000010\nSSSSSSSSSS");
  }
  // The count of startwrite calls must be back at zero, or the next stream's first header would
  // already use the transferred count.
  g_rec = Rec{};
  {  // Fewer written: the header is rewritten at byte 0 with the real count.
    tul_format_t *ft = tul_open_write(p.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(tul_write(ft, buf, 7), 7u);
    EXPECT_EQ(ft->transferred, 7u);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    // The handler has no stopwrite, so close calls startwrite a second time to replace the 10
    // announced at open with 7.
    EXPECT_EQ(g_rec.startwrite_calls, 2);
    EXPECT_EQ(tultest::read_file(p), "HDR:00000007\nSSSSSSS");
  }
  g_rec = Rec{};
  {  // A handler with stopwrite rewrites through it.
    const std::string q = dir_.file("r.tstsw");
    tul_format_t *ft = tul_open_write(q.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Three samples instead of the ten announced make the rewrite necessary.
    tul_write(ft, buf, 3);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    EXPECT_EQ(g_rec.stopwrite_calls, 1);
    EXPECT_EQ(g_rec.startwrite_calls, 1);
    g_rec = Rec{};
    ft = tul_open_write(q.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    tul_write(ft, buf, 10);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    // With the count already right, a handler marked for rewinding is not called at all at close,
    // not even its stopwrite.
    EXPECT_EQ(g_rec.stopwrite_calls, 0);
  }
  g_rec = Rec{};
  messages.clear();
  {  // Not seekable: the header stays as written at open, without error.
    sig_.length = 0;
    tul_format_t *ft = tul_open_write("/dev/null", &sig_, nullptr, "tstrw", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The warning comes at open, when it is already known that no length was given and that the
    // header cannot be corrected later.
    EXPECT_EQ(warns(), Texts{"can't seek in output file `/dev/null'; length in file header will be unspecified"});
    tul_write(ft, buf, 5);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    // Five samples were written against an announced zero, yet without seeking there is no second
    // header and close still succeeds.
    EXPECT_EQ(g_rec.startwrite_calls, 1);
    EXPECT_TRUE(fails().empty());
  }
}

TEST_F(Formats, CloseReportsFailures) {
  tul_sample_t buf[100] = {};
  {  // Without rewind, stopwrite is always called.
    tul_format_t *ft = tul_open_write(dir_.file("p.tstplain").c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(tul_close(ft), TUL_SUCCESS);
    // Nothing was written and no count differs, but a handler without the rewind flag may have a
    // trailer to add, so it is called regardless.
    EXPECT_EQ(g_rec.stopwrite_calls, 1);
  }
  {  // A failing finish is reported with the handler's text.
    g_rec.fail_stopwrite = true;
    const std::string p = dir_.file("p.tstplain");
    tul_format_t *ft = tul_open_write(p.c_str(), &sig_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(tul_close(ft), TUL_EOF);
    EXPECT_EQ(fails(), Texts{"can't finish output file `" + p + "': trailer trouble"});
  }
  g_rec = Rec{};
  messages.clear();
  {  // Buffered data that cannot be written is an error at close.
    tul_format_t *ft = tul_open_write("/dev/full", &sig_, nullptr, "tstplain", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The 13-byte header and these 100 bytes still fit in the stdio buffer, so the write reports
    // success. The device refuses them only when close flushes.
    EXPECT_EQ(tul_write(ft, buf, 100), 100u);
    EXPECT_EQ(tul_close(ft), TUL_EOF);
    EXPECT_EQ(fails(), Texts{"error writing output file `/dev/full': No space left on device"});
  }
  EXPECT_EQ(tul_close(nullptr), TUL_EOF);
}

}  // namespace
