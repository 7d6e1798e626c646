// Content detection, byte/bit/nibble order resolution, reconciliation of header values and
// the choice of an output rate, channel count, encoding and size.
#define TUL_MODULE "formats_detect_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages.h"

namespace {

class Detect : public ::testing::Test {
 protected:
  std::vector<std::string> texts(unsigned level) const { return messages.texts(level); }
  // Declared before the capture, so it is constructed first and destroyed last, after the capture
  // has gone.
  tultest::SavedGlobals saved_;
  tultest::MessageCapture messages;
};

// Places a pattern at a fixed offset: padding "OggS" to 29 bytes puts what is appended at byte 29.
// A string longer than n would be cut.
std::string pad_to(std::string s, size_t n) {
  s.resize(n, 'x');
  return s;
}
// The explicit length keeps embedded and trailing zero bytes, where construction from a plain C
// string would stop at the first zero.
std::string bin(const char *s, size_t n) { return std::string(s, n); }

// ---------------------------------------------------------------------------
// Magic table

struct MagicCase {
  const char *type;
  // Ends exactly at the last byte the pattern needs. The test removes one byte and expects no
  // match, so extra bytes here would break that check.
  std::string data;
  // Passed on to the detector as it stands. Null means no extension is known, and only the
  // all-zero entries depend on having one.
  const char *extension;
};

std::vector<MagicCase> magic_cases() {
  const std::string ogg = "OggS";
  return {
      {"voc", bin("Creative Voice File\x1A", 20), nullptr},
      {"smp", "SOUND SAMPLE DATA", nullptr},
      {"wve", "ALawSoundFile**", nullptr},
      {"gsrt", pad_to("", 16) + bin("ring.bin\0", 9), nullptr},
      {"amr-wb", "#!AMR-WB\n", nullptr},
      {"prc", bin("\x37\x00\x00\x10\x6D\x00\x00\x10", 8), nullptr},
      {"sph", "NIST_1A", nullptr},
      {"amr-nb", "#!AMR\n", nullptr},
      {"txw", "LM8953", nullptr},
      {"sndt", "SOUND\x1A", nullptr},
      {"vorbis", pad_to(ogg, 29) + "vorbis", nullptr},
      {"opus", pad_to(ogg, 28) + "OpusHead", nullptr},
      {"speex", pad_to(ogg, 28) + bin("Speex\0", 6), nullptr},
      {"hcom", pad_to(pad_to("", 65) + "FSSD", 128) + "HCOM", nullptr},
      {"wav", "RIFF1234WAVE", nullptr},
      {"wav", "RIFX1234WAVE", nullptr},
      {"wav", "RF641234WAVE", nullptr},
      {"aiff", "FORM1234AIFF", nullptr},
      {"aifc", "FORM1234AIFC", nullptr},
      {"8svx", "FORM12348SVX", nullptr},
      {"maud", "FORM1234MAUD", nullptr},
      {"xa", bin("XA\0\0", 4), nullptr},
      {"xa", bin("XAI\0", 4), nullptr},
      {"xa", bin("XAJ\0", 4), nullptr},
      {"au", ".snd", "snd"},
      {"au", "dns.", nullptr},
      {"au", bin("\0ds.", 4), nullptr},
      {"au", bin(".sd\0", 4), nullptr},
      {"flac", "fLaC", nullptr},
      {"avr", "2BIT", nullptr},
      {"caf", "caff", nullptr},
      {"wv", "wvpk", nullptr},
      {"paf", " paf", nullptr},
      {"sf", bin("\x64\xA3\x01\x00", 4), nullptr},
      {"sf", bin("\x00\x01\xA3\x64", 4), nullptr},
      {"sf", bin("\x64\xA3\x02\x00", 4), nullptr},
      {"sf", bin("\x00\x02\xA3\x64", 4), nullptr},
      {"sf", bin("\x64\xA3\x03\x00", 4), nullptr},
      {"sf", bin("\x00\x03\xA3\x64", 4), nullptr},
      {"sf", bin("\x64\xA3\x04\x00", 4), nullptr},
      {"tul", ".Tul", nullptr},
      {"tul", "luT.", nullptr},
      {"sndr", std::string(8, '\0'), "snd"},
      {"sndr", std::string(8, '\0'), "SND"},
  };
}

TEST_F(Detect, EachMagicIsRecognisedAndNeedsAllItsBytes) {
  for (const MagicCase &c : magic_cases()) {
    SCOPED_TRACE(c.type);
    // The length is passed separately because the data may contain zero bytes, so the detector
    // cannot treat it as a C string.
    const char *t = tli_auto_detect_format(c.data.data(), c.data.size(), c.extension);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, c.type);
    // One byte short of the pattern: nothing matches.
    EXPECT_EQ(tli_auto_detect_format(c.data.data(), c.data.size() - 1, c.extension), nullptr);
    // Trailing bytes do not matter.
    std::string longer = c.data + std::string(100, 'z');
    // Appending instead of replacing bytes keeps the pattern whole, so this checks that the length
    // is a minimum and not an exact size.
    EXPECT_STREQ(tli_auto_detect_format(longer.data(), longer.size(), c.extension), c.type);
  }
}

TEST_F(Detect, SecondPatternAndExtensionRules) {
  // The first pattern alone is not enough where a second one is required.
  EXPECT_EQ(tli_auto_detect_format("RIFX1234WAVF", 12, nullptr), nullptr);
  // The reverse of the case above: the second pattern is right, but the container name in front of
  // it is not.
  EXPECT_EQ(tli_auto_detect_format("JUNK1234WAVE", 12, nullptr), nullptr);
  std::string not_ogg = pad_to("OggT", 29) + "vorbis";
  EXPECT_EQ(tli_auto_detect_format(not_ogg.data(), not_ogg.size(), nullptr), nullptr);
  // HCOM stands at byte 128 as it should, but the earlier FSSD at byte 65 is replaced by padding.
  std::string hcom_without_fssd = pad_to("", 128) + "HCOM";
  EXPECT_EQ(tli_auto_detect_format(hcom_without_fssd.data(), hcom_without_fssd.size(), nullptr), nullptr);
  // Eight zero bytes are "sndr" only with the extension snd.
  const std::string zeros(8, '\0');
  EXPECT_EQ(tli_auto_detect_format(zeros.data(), 8, "raw"), nullptr);
  EXPECT_EQ(tli_auto_detect_format(zeros.data(), 8, nullptr), nullptr);
  std::string nonzero7 = zeros;
  // Only the eighth byte differs, which shows that the comparison covers the pattern to its end
  // even when the extension fits.
  nonzero7[7] = 1;
  EXPECT_EQ(tli_auto_detect_format(nonzero7.data(), 8, "snd"), nullptr);
  // A file of three bytes matches nothing.
  EXPECT_EQ(tli_auto_detect_format("RIF", 3, nullptr), nullptr);
  EXPECT_EQ(tli_auto_detect_format("", 0, "snd"), nullptr);
}

// ---------------------------------------------------------------------------
// Byte, bit and nibble order

tul_format_t stream_with(uint32_t flags) {
  // Starts from zeroed fields, then lets the library set the encoding to its unset state, so that
  // a later choice can be told from a default. The file name appears as `f' in the expected
  // messages.
  tul_format_t ft{};
  ft.filename = const_cast<char *>("f");
  ft.handler.flags = flags;
  tul_init_encodinginfo(&ft.encoding);
  return ft;
}

TEST_F(Detect, ByteOrderResolution) {
  const bool host_big = tli_host_big_endian;
  // A byte order counts as fixed by the type only with TUL_FILE_ENDIAN; the second flag then
  // selects big-endian. With neither, the machine's order applies.
  const uint32_t LE = TUL_FILE_ENDIAN, BE = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN, NONE = 0;
  const tul_option_t Y = TUL_OPTION_YES, N = TUL_OPTION_NO, D = TUL_OPTION_DEFAULT;
  // Reversal is relative to the host, so the expected values are derived from it and the table
  // holds on either kind of machine. On a little-endian host a big-endian type resolves to yes,
  // and asking for the opposite order gives no.
  const tul_option_t swap_be = host_big ? N : Y, swap_le = host_big ? Y : N;
  struct Case {
    uint32_t flags;
    tul_option_t asked;
    // Turns round the order that the type, or the machine if the type has none, would give. It is
    // set separately from asked so that their precedence can be tested.
    bool opposite;
    tul_option_t expect;
    const char *report;  // or null
  } cases[] = {
      {BE, D, false, swap_be, nullptr},
      {LE, D, false, swap_le, nullptr},
      {NONE, D, false, N, nullptr},
      {BE, D, true, swap_le, "`f': overriding file-type byte-order"},
      {LE, D, true, swap_be, "`f': overriding file-type byte-order"},
      {NONE, D, true, Y, "`f': overriding machine byte-order"},
      {BE, swap_be, false, swap_be, nullptr},
      {BE, swap_le, false, swap_le, "`f': overriding file-type byte-order"},
      {NONE, Y, false, Y, "`f': overriding machine byte-order"},
      {NONE, N, false, N, nullptr},
      // Opposite wins over an explicit choice.
      {BE, swap_be, true, swap_le, "`f': overriding file-type byte-order"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " asked " << c.asked << " opposite " << c.opposite);
    // Messages gathered for the previous row would otherwise break the count of one report below.
    messages.clear();
    tul_format_t ft = stream_with(c.flags);
    ft.encoding.reverse_bytes = c.asked;
    ft.encoding.opposite_endian = c.opposite;
    tli_set_endiannesses(&ft);
    EXPECT_EQ(ft.encoding.reverse_bytes, c.expect);
    if (c.report) {
      ASSERT_EQ(texts(3).size(), 1u);
      EXPECT_EQ(texts(3)[0], c.report);
      EXPECT_EQ(messages[0].module, "formats");
    } else {
      // The streamed text is evaluated only when the check fails, so messages[0] is not touched
      // while the capture is empty.
      EXPECT_TRUE(messages.empty()) << messages[0].text;
    }
  }
}

TEST_F(Detect, BitAndNibbleOrderResolution) {
  // The type's flag supplies the default for bits, and nibbles, which have no flag here, resolve
  // to no. Following the type is not an override, so nothing is reported.
  tul_format_t ft = stream_with(TUL_FILE_BIT_REVERSED);
  tli_set_endiannesses(&ft);
  EXPECT_EQ(ft.encoding.reverse_bits, TUL_OPTION_YES);
  EXPECT_EQ(ft.encoding.reverse_nibbles, TUL_OPTION_NO);
  EXPECT_TRUE(messages.empty());

  ft = stream_with(TUL_FILE_BIT_REVERSED);
  // Both choices go against the type: bits are flagged as reversed but refused, and nibbles are
  // reversed without a flag. Each choice is kept, and each brings its own report.
  ft.encoding.reverse_bits = TUL_OPTION_NO;
  ft.encoding.reverse_nibbles = TUL_OPTION_YES;
  tli_set_endiannesses(&ft);
  EXPECT_EQ(ft.encoding.reverse_bits, TUL_OPTION_NO);
  EXPECT_EQ(ft.encoding.reverse_nibbles, TUL_OPTION_YES);
  EXPECT_EQ(texts(3), (std::vector<std::string>{"`f': overriding file-type bit-order",
                                                "`f': overriding file-type nibble-order"}));

  messages.clear();
  ft = stream_with(TUL_FILE_NIBBLE_REVERSED);
  // An explicit choice that agrees with the type's flag stays silent, unlike the one above.
  ft.encoding.reverse_nibbles = TUL_OPTION_YES;
  tli_set_endiannesses(&ft);
  EXPECT_EQ(ft.encoding.reverse_nibbles, TUL_OPTION_YES);
  EXPECT_EQ(ft.encoding.reverse_bits, TUL_OPTION_NO);
  EXPECT_TRUE(messages.empty());
}

// ---------------------------------------------------------------------------
// tli_check_read_params on a real file: `header` bytes of header, then `data` bytes.

struct FileStream {
  tul_format_t ft{};
  FileStream(size_t header, size_t data) {
    ft.filename = const_cast<char *>("f");
    // tmpfile removes its file when it is closed, so nothing is left behind after the destructor
    // runs.
    ft.file = tmpfile();
    std::string bytes(header + data, 'd');
    fwrite(bytes.data(), 1, bytes.size(), ft.file);
    // The stream is left just after the header, as a format reader would leave it. The check takes
    // the start of the data from this position.
    fseeko(ft.file, (off_t)header, SEEK_SET);
    // The length can be worked out from the file size only if the stream is known to be seekable.
    ft.seekable = true;
    tul_init_encodinginfo(&ft.encoding);
  }
  ~FileStream() { fclose(ft.file); }
};

TEST_F(Detect, CheckReadParamsLengthFromFileSize) {
  {  // Header says 400 samples, 1000 data bytes of 16-bit mono hold 500: warn, keep 400.
    // The file has 1044 bytes and the data starts at 44, so 1000 bytes at two bytes a sample make
    // 500.
    FileStream s(44, 1000);
    ASSERT_EQ(tli_check_read_params(&s.ft, 1, 8000, TUL_ENCODING_SIGNED, 16, 400, true), TUL_SUCCESS);
    EXPECT_EQ(s.ft.signal.length, 400u);
    EXPECT_EQ(s.ft.data_start, 44u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, 2u);
    // This message comes from another module than the byte-order reports, which are checked
    // against "formats".
    EXPECT_EQ(messages[0].module, "formats_i");
    EXPECT_EQ(messages[0].text,
              "`f': file header gives the total number of samples as 400 but file length indicates the "
              "number is in fact 500");
  }
  messages.clear();
  {  // No count in the header: taken from the size.
    FileStream s(44, 1000);
    ASSERT_EQ(tli_check_read_params(&s.ft, 1, 8000, TUL_ENCODING_SIGNED, 16, 0, true), TUL_SUCCESS);
    EXPECT_EQ(s.ft.signal.length, 500u);
    EXPECT_TRUE(messages.empty());
  }
  {  // The user asked to ignore the header's count.
    FileStream s(44, 1000);
    // The marker has to be in the signal before the call, because that is where the user's wish is
    // looked up. The header's 123 is then dropped in favour of the 500 from the file size.
    s.ft.signal.length = TUL_IGNORE_LENGTH;
    ASSERT_EQ(tli_check_read_params(&s.ft, 1, 8000, TUL_ENCODING_SIGNED, 16, 123, true), TUL_SUCCESS);
    EXPECT_EQ(s.ft.signal.length, 500u);
  }
  {  // Whole frames only: 1002 bytes of 16-bit stereo are 250 frames.
    FileStream s(0, 1002);
    ASSERT_EQ(tli_check_read_params(&s.ft, 2, 8000, TUL_ENCODING_SIGNED, 16, 0, true), TUL_SUCCESS);
    // Length counts samples over all channels. The 1002 bytes hold 501 samples; the odd one cannot
    // fill a stereo frame, so 250 frames times 2 channels remain.
    EXPECT_EQ(s.ft.signal.length, 500u);
  }
  {  // Data said to start past the end of the file: no wrapped count.
    FileStream s(10, 0);
    // The file has 10 bytes but the position is 100. An unsigned subtraction of the two would wrap
    // to a huge count, so the expected length is 0.
    fseeko(s.ft.file, 100, SEEK_SET);
    ASSERT_EQ(tli_check_read_params(&s.ft, 1, 8000, TUL_ENCODING_SIGNED, 16, 0, true), TUL_SUCCESS);
    EXPECT_EQ(s.ft.signal.length, 0u);
  }
  {  // Without check_length the header's count stands.
    FileStream s(0, 1000);
    // The 1000 bytes would make 500 samples, so a result of 7 shows that the file size was not
    // consulted.
    ASSERT_EQ(tli_check_read_params(&s.ft, 1, 8000, TUL_ENCODING_SIGNED, 16, 7, false), TUL_SUCCESS);
    EXPECT_EQ(s.ft.signal.length, 7u);
  }
}

TEST_F(Detect, CheckReadParamsOverrides) {
  FileStream s(0, 100);
  // Values present in the stream before the call stand for the user's choices; the arguments are
  // what the header says.
  s.ft.signal.channels = 2;
  s.ft.signal.rate = 44100;
  s.ft.encoding.encoding = TUL_ENCODING_UNSIGNED;
  s.ft.encoding.bits_per_sample = 8;
  ASSERT_EQ(tli_check_read_params(&s.ft, 1, 8000, TUL_ENCODING_SIGNED, 16, 0, false), TUL_SUCCESS);
  // The user's channels, rate and encoding win; the header's size wins.
  EXPECT_EQ(s.ft.signal.channels, 2u);
  EXPECT_EQ(s.ft.signal.rate, 44100);
  EXPECT_EQ(s.ft.encoding.encoding, TUL_ENCODING_UNSIGNED);
  EXPECT_EQ(s.ft.encoding.bits_per_sample, 16u);
  // All four differences are reported, in this order. The size is reported as well, although there
  // the header's value is the one that stays.
  EXPECT_EQ(texts(2), (std::vector<std::string>{"`f': overriding number of channels", "`f': overriding sample rate",
                                                "`f': overriding encoding type", "`f': overriding encoding size"}));

  // Values the header leaves at 0 are taken as they are, even over the user's.
  FileStream t(0, 100);
  t.ft.signal.channels = 2;
  ASSERT_EQ(tli_check_read_params(&t.ft, 0, 8000, TUL_ENCODING_SIGNED, 16, 0, false), TUL_SUCCESS);
  EXPECT_EQ(t.ft.signal.channels, 0u);

  // No size in the header: the size is cleared, and an encoding needing one is refused.
  FileStream u(0, 100);
  u.ft.encoding.bits_per_sample = 16;
  // Signed samples cannot be read without a size. The user's 16 does not stand in for the missing
  // one, so the call fails and leaves the error in the stream.
  EXPECT_EQ(tli_check_read_params(&u.ft, 1, 8000, TUL_ENCODING_SIGNED, 0, 0, false), TUL_EOF);
  EXPECT_EQ(u.ft.encoding.bits_per_sample, 0u);
  EXPECT_EQ(u.ft.error_code, TUL_E_INVAL);
  EXPECT_STREQ(u.ft.error_text, "invalid format for this file type");

  FileStream v(0, 100);
  // A size may be present and still be refused: 12 bits is not valid for unsigned samples.
  EXPECT_EQ(tli_check_read_params(&v.ft, 1, 8000, TUL_ENCODING_UNSIGNED, 12, 0, false), TUL_EOF);
  // A sizeless encoding with no size is fine.
  FileStream w(0, 100);
  EXPECT_EQ(tli_check_read_params(&w.ft, 1, 8000, TUL_ENCODING_GSM, 0, 0, false), TUL_SUCCESS);
}

TEST_F(Detect, DeviceSignalDefaults) {
  tul_format_t ft{};
  // Zero in each field means not set, and every such field is filled in.
  tli_set_signal_defaults(&ft);
  EXPECT_EQ(ft.signal.rate, 48000);
  EXPECT_EQ(ft.signal.precision, 16u);
  EXPECT_EQ(ft.signal.channels, 2u);
  EXPECT_EQ(ft.encoding.bits_per_sample, 16u);
  EXPECT_EQ(ft.encoding.encoding, TUL_ENCODING_SIGNED);

  tul_format_t given{};
  // The values run in the order rate, channels, precision, length and multiplier. All the ones
  // checked differ from the defaults above, so an overwritten field would show.
  given.signal = {44100, 1, 24, 0, nullptr};
  given.encoding.encoding = TUL_ENCODING_FLOAT;
  given.encoding.bits_per_sample = 32;
  tli_set_signal_defaults(&given);
  EXPECT_EQ(given.signal.rate, 44100);
  EXPECT_EQ(given.signal.channels, 1u);
  EXPECT_EQ(given.signal.precision, 24u);
  EXPECT_EQ(given.encoding.bits_per_sample, 32u);
  EXPECT_EQ(given.encoding.encoding, TUL_ENCODING_FLOAT);
}

// ---------------------------------------------------------------------------
// Output negotiation

constexpr unsigned S = TUL_ENCODING_SIGNED, U = TUL_ENCODING_UNSIGNED, UL = TUL_ENCODING_ULAW,
                   AL = TUL_ENCODING_ALAW, GSM = TUL_ENCODING_GSM, MS = TUL_ENCODING_MS_ADPCM,
                   IMA = TUL_ENCODING_IMA_ADPCM, F = TUL_ENCODING_FLOAT, MP = TUL_ENCODING_MPEG;

// Each group is an encoding, its sizes and a 0; another 0 where an encoding would stand ends the
// list. "GSM, 0" is therefore an encoding without sizes, and the last two zeros close the float
// group and then the list.
const unsigned wav_list[] = {S, 16, 24, 32, 0, U, 8, 0, UL, 8, 0, AL, 8, 0, GSM, 0, MS, 4, 0, IMA, 4, 0, F, 32, 64, 0, 0};
const unsigned au_list[] = {UL, 8, 0, AL, 8, 0, S, 8, 16, 24, 32, 0, F, 32, 64, 0, 0};
const unsigned s16_list[] = {S, 16, 0, 0};
// The first 0 ends an empty set of sizes and the second ends the list, so both are needed.
const unsigned mp3_list[] = {MP, 0, 0};
const unsigned gsm_list[] = {GSM, 0, 0};
// Ends with a 0, which is why a rate of 0 cannot be an entry.
const double mp3_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 0};

struct Negotiation {
  const char *what;
  const unsigned *list;
  unsigned precision;
  // A 0 in either field means that the user left that choice open.
  unsigned asked_encoding, asked_bits;
  // The precision is an outcome too, since it follows the chosen encoding: u-law at 8 bits gives
  // 14, and float gives 25 at 32 bits and 54 at 64.
  unsigned expect_encoding, expect_bits, expect_precision;
  const char *warning;  // or null
};

TEST_F(Detect, EncodingAndSizeChoice) {
  // With nothing asked, lossless encodings come first, then the smallest size that meets the
  // precision: 24-bit input passes over signed 16 and stops at 24. A size asked without an
  // encoding takes the first encoding that lists it, even if precision is lost, as when 16-bit
  // input becomes unsigned 8.
  const Negotiation cases[] = {
      {"24-bit to WAV: lossless, smallest size meeting precision", wav_list, 24, 0, 0, S, 24, 24, nullptr},
      {"16-bit to WAV", wav_list, 16, 0, 0, S, 16, 16, nullptr},
      {"24-bit to a 16-bit-only type falls back to the best", s16_list, 24, 0, 0, S, 16, 16, nullptr},
      {"16-bit to AU skips the lossy laws", au_list, 16, 0, 0, S, 16, 16, nullptr},
      {"8-bit to AU: signed 8 over u-law 8", au_list, 8, 0, 0, S, 8, 8, nullptr},
      {"8-bit to WAV: unsigned 8", wav_list, 8, 0, 0, U, 8, 8, nullptr},
      {"32-bit to WAV", wav_list, 32, 0, 0, S, 32, 32, nullptr},
      {"u-law at 16 bits for WAV", wav_list, 16, UL, 16, UL, 8, 14, "wav can't encode u-law to 16-bit"},
      {"u-law with no size", wav_list, 16, UL, 0, UL, 8, 14, nullptr},
      {"float with no size: smallest meeting precision", wav_list, 16, F, 0, F, 32, 25, nullptr},
      {"float for 32-bit precision", wav_list, 32, F, 0, F, 64, 54, nullptr},
      {"float at an asked listed size", wav_list, 16, F, 64, F, 64, 54, nullptr},
      {"GSM (no sizes)", wav_list, 16, GSM, 0, GSM, 0, 16, nullptr},
      {"12 bits, no encoding", wav_list, 16, 0, 12, S, 16, 16, "wav can't encode to 12-bit"},
      {"8 bits, no encoding: first listing 8", wav_list, 16, 0, 8, U, 8, 8, nullptr},
      {"4 bits, no encoding: first listing 4", wav_list, 16, 0, 4, MS, 4, 14, nullptr},
      {"unlisted encoding is forgotten", s16_list, 16, F, 0, S, 16, 16, "wav can't encode Floating Point PCM"},
      {"unlisted encoding, asked size kept", au_list, 16, GSM, 8, UL, 8, 14, "wav can't encode GSM"},
      {"sizeless lossy type", mp3_list, 16, 0, 0, MP, 0, 0, nullptr},
      {"sizeless GSM meets 16 bits", gsm_list, 16, 0, 0, GSM, 0, 16, nullptr},
  };
  // The first name is the one quoted in the warnings. The array ends with a null pointer.
  static const char *const names[] = {"wav", nullptr};
  for (const Negotiation &c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    // A fresh stream is needed for each row, because the call overwrites the encoding, size and
    // precision it was given.
    tul_format_t ft{};
    ft.handler.names = names;
    ft.handler.write_encodings = c.list;
    ft.signal = {8000, 1, c.precision, 0, nullptr};
    ft.encoding.encoding = (tul_encoding_t)c.asked_encoding;
    ft.encoding.bits_per_sample = c.asked_bits;
    tli_choose_output_format(&ft);
    EXPECT_EQ(ft.encoding.encoding, (tul_encoding_t)c.expect_encoding);
    EXPECT_EQ(ft.encoding.bits_per_sample, c.expect_bits);
    EXPECT_EQ(ft.signal.precision, c.expect_precision);
    if (c.warning)
      EXPECT_EQ(texts(2), std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(messages.empty()) << messages[0].text;
  }
}

TEST_F(Detect, NoEncodingListChangesNothing) {
  tul_format_t ft{};
  static const char *const names[] = {"null", nullptr};
  ft.handler.names = names;
  // Without a list there is nothing to choose from, so even an unusual request, float at 12 bits
  // with a precision of 20, must come back as it was.
  ft.signal = {8000, 1, 20, 0, nullptr};
  ft.encoding.encoding = TUL_ENCODING_FLOAT;
  ft.encoding.bits_per_sample = 12;
  tli_choose_output_format(&ft);
  EXPECT_EQ(ft.encoding.encoding, TUL_ENCODING_FLOAT);
  EXPECT_EQ(ft.encoding.bits_per_sample, 12u);
  EXPECT_EQ(ft.signal.precision, 20u);
}

// An unlisted rate is replaced with a warning: 44000 becomes 44100, and requests beyond either end
// of the list take that end. A rate of 0 is no request, so it silently becomes 8000, the head of
// the list, or 48000 where the type has no list.
TEST_F(Detect, RateChoice) {
  static const char *const names[] = {"mp3", nullptr};
  struct Case {
    const double *rates;
    double asked, expect;
    const char *warning;
  } cases[] = {
      {mp3_rates, 44100, 44100, nullptr},
      {mp3_rates, 96000, 48000, "mp3 can't encode at 96000Hz; using 48000Hz"},
      {mp3_rates, 7000, 8000, "mp3 can't encode at 7000Hz; using 8000Hz"},
      {mp3_rates, 44000, 44100, "mp3 can't encode at 44000Hz; using 44100Hz"},
      {mp3_rates, 0, 8000, nullptr},
      {nullptr, 0, 48000, nullptr},
      {nullptr, 12345, 12345, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.asked);
    messages.clear();
    tul_format_t ft{};
    ft.handler.names = names;
    ft.handler.write_rates = c.rates;
    ft.signal = {c.asked, 1, 16, 0, nullptr};
    tli_choose_output_format(&ft);
    EXPECT_EQ(ft.signal.rate, c.expect);
    if (c.warning)
      EXPECT_EQ(texts(2), std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(messages.empty());
  }
}

TEST_F(Detect, ChannelChoice) {
  // These flags name the channel counts a type accepts, and having none of them means no
  // restriction.
  const uint32_t M = TUL_FILE_MONO, ST = TUL_FILE_STEREO, Q = TUL_FILE_QUAD;
  static const char *const names[] = {"x", nullptr};
  struct Case {
    uint32_t flags;
    // Stereo has its own order of preference: a type with mono and quad gets 4, although 1 is
    // nearer to 2. For 3 channels the distance decides, and where 2 and 4 are equally near, the
    // result is 4.
    unsigned asked, expect;
    const char *warning;
  } cases[] = {
      {M | ST, 1, 1, nullptr},
      {ST, 1, 2, "x can't encode mono; setting channels to 2"},
      {Q, 1, 4, "x can't encode mono; setting channels to 4"},
      {M, 2, 1, "x can't encode stereo; setting channels to 1"},
      {M | Q, 2, 4, "x can't encode stereo; setting channels to 4"},
      {M | ST, 4, 2, "x can't encode quad; setting channels to 2"},
      {M, 4, 1, "x can't encode quad; setting channels to 1"},
      {M | ST | Q, 4, 4, nullptr},
      // Other counts go to the nearest allowed one (the larger on a tie).
      {M | ST, 3, 2, "x can't encode 3 channels; setting channels to 2"},
      {ST | Q, 3, 4, "x can't encode 3 channels; setting channels to 4"},
      {M | Q, 3, 4, "x can't encode 3 channels; setting channels to 4"},
      {M, 6, 1, "x can't encode 6 channels; setting channels to 1"},
      {M | ST | Q, 8, 4, "x can't encode 8 channels; setting channels to 4"},
      // 0 stays 0 for restricted types; unrestricted ones take anything and make 0 into 1.
      {M, 0, 0, nullptr},
      {0, 0, 1, nullptr},
      {0, 7, 7, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " channels " << c.asked);
    messages.clear();
    // The encoding and rate lists stay null, so any message in this test comes from the channel
    // choice alone.
    tul_format_t ft{};
    ft.handler.names = names;
    ft.handler.flags = c.flags;
    ft.signal = {8000, c.asked, 16, 0, nullptr};
    tli_choose_output_format(&ft);
    EXPECT_EQ(ft.signal.channels, c.expect);
    if (c.warning)
      EXPECT_EQ(texts(2), std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(messages.empty());
  }
}

// ---------------------------------------------------------------------------
// tul_format_supports_encoding, through handlers added for this test

const tul_format_handler_t *enc_handler() {
  // Everything the handler points to is static, because the pointer returned here is kept in use
  // by the format lookup after the call ends.
  static const char *const names[] = {"tstenc", nullptr};
  // Signed at 16 or 24 bits, then GSM without a size. The test relies on signed 8 and on float
  // being absent.
  static const unsigned list[] = {S, 16, 24, 0, GSM, 0, 0};
  static const tul_format_handler_t h = {TUL_LIB_VERSION_CODE, "test", names, 0, nullptr, nullptr, nullptr,
                                         nullptr, [](tul_format_t *, const tul_sample_t *, size_t n) { return n; },
                                         nullptr, nullptr, list, nullptr, 0};
  return &h;
}
const tul_format_handler_t *enc_device() {
  static const char *const names[] = {"tstencdev", nullptr};
  static const unsigned list[] = {S, 16, 0, 0};
  // Marked with TUL_FILE_DEVICE, the flag that keeps it from being found through a file name. Its
  // encoding list accepts signed 16, so a refusal can only come from the lookup.
  static const tul_format_handler_t h = {TUL_LIB_VERSION_CODE, "test", names, TUL_FILE_DEVICE, nullptr, nullptr,
                                         nullptr, nullptr, [](tul_format_t *, const tul_sample_t *, size_t n) { return n; },
                                         nullptr, nullptr, list, nullptr, 0};
  return &h;
}
const tul_format_handler_t *enc_none() {
  static const char *const names[] = {"tstencnone", nullptr};
  // The write list is null, and the test expects such a type to support no encoding it is asked
  // about.
  static const tul_format_handler_t h = {TUL_LIB_VERSION_CODE, "test", names, 0, nullptr, nullptr, nullptr,
                                         nullptr, [](tul_format_t *, const tul_sample_t *, size_t n) { return n; },
                                         nullptr, nullptr, nullptr, nullptr, 0};
  return &h;
}

TEST_F(Detect, SupportsEncoding) {
  // The handlers are added to tables that outlive the test, so the flag stops a repeated run in
  // the same process from adding them again.
  static bool added = false;
  if (!added) {
    tli_add_format_fn(enc_handler);
    tli_add_format_fn(enc_device);
    tli_add_format_fn(enc_none);
    added = true;
  }
  // Builds a request with only encoding and size chosen; the other fields keep what the library's
  // initialiser gives them.
  auto enc = [](unsigned e, unsigned bits) {
    tul_encodinginfo_t r{};
    tul_init_encodinginfo(&r);
    r.encoding = (tul_encoding_t)e;
    r.bits_per_sample = bits;
    return r;
  };
  const tul_encodinginfo_t s16 = enc(S, 16), s8 = enc(S, 8), gsm0 = enc(GSM, 0), gsm8 = enc(GSM, 8), f32 = enc(F, 32);
  EXPECT_TRUE(tul_format_supports_encoding("a/b.tstenc", nullptr, &s16));
  // The extension is matched without regard to case.
  EXPECT_TRUE(tul_format_supports_encoding("a/b.TSTENC", nullptr, &s16));
  EXPECT_FALSE(tul_format_supports_encoding("b.tstenc", nullptr, &s8));
  EXPECT_TRUE(tul_format_supports_encoding(nullptr, "tstenc", &gsm0));
  // GSM is listed without sizes, so it is accepted with size 0 and refused as soon as a size is
  // given.
  EXPECT_FALSE(tul_format_supports_encoding(nullptr, "tstenc", &gsm8));
  EXPECT_FALSE(tul_format_supports_encoding(nullptr, "tstenc", &f32));
  // The explicit type wins over the path.
  EXPECT_FALSE(tul_format_supports_encoding("b.tstenc", "tstencnone", &s16));
  EXPECT_FALSE(tul_format_supports_encoding("noext", nullptr, &s16));
  // The dot belongs to the directory, so the path has no extension to look up.
  EXPECT_FALSE(tul_format_supports_encoding("a.dir/noext", nullptr, &s16));
  EXPECT_FALSE(tul_format_supports_encoding("b.nosuchtype", nullptr, &s16));
  // A device is found by an explicit type only.
  EXPECT_FALSE(tul_format_supports_encoding("b.tstencdev", nullptr, &s16));
  EXPECT_TRUE(tul_format_supports_encoding(nullptr, "tstencdev", &s16));
  // With neither a path nor a type there is nothing to look up, and a null encoding is refused in
  // the same way; both return false instead of failing.
  EXPECT_FALSE(tul_format_supports_encoding(nullptr, nullptr, &s16));
  EXPECT_FALSE(tul_format_supports_encoding("b.tstenc", nullptr, nullptr));
  // The function only answers a question, so even the refusals above must leave no message.
  EXPECT_TRUE(messages.empty());
}

}  // namespace
