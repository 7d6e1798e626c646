// The device handler's negotiation with a device, over a fake device layer that behaves as a
// sound card ALSA cannot be made to imitate here: a fixed list of rates, a range of channel
// counts and a chosen set of sample formats. Also the words of its failures.
#include "tul_i.h"

#include "device_layer.h"
#include "library_environment.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tultest;

// The tests open the "alsa" handler for reading and writing while a table of fake functions stands
// in for the sound system. The handler's requests reach the fakes, which answer from the global
// card and keep the granted format in card.set. Each test then compares that record, the opened
// format's signal and encoding, or the captured messages with what it expects. Since card and
// fake_error are shared state, the fixture resets them before each test, and a test must change
// card before it opens a device.
TUL_TEST_LIBRARY_ENVIRONMENT();

namespace {

// The one device of the fake layer, called "card".
struct FakeCard {
  // Must not be empty. The first entry is the rate the card reports before anything is set, and
  // the nearest-rate search starts from it.
  std::vector<double> rates{44100, 48000, 96000};
  unsigned min_channels = 1, max_channels = 2;
  // Bit mask of sample formats; zero makes the card refuse every format.
  uint32_t accepted = TLI_AUDIO_FORMAT_S32 | TLI_AUDIO_FORMAT_S16;
  bool opens = true;
  tli_audio_stream_format_t set{};  // what the handler last settled on
  int sets = 0;
} card;

// Not owned: it is handed out after the failing call has returned, so it may point only to
// literals or static storage.
const char *fake_error = "";

int fake_default_device(tli_audio_direction_t, tli_audio_device_t *device) {
  // Affects the default device only; opening by name fails whatever this says.
  if (!card.opens) {
    fake_error = "the card is busy";
    return EBUSY;
  }
  *device = 1;
  return 0;
}

int fake_device_list(tli_audio_device_t *devices, size_t *count) {
  // A null array or a capacity of zero still gets the count, so a caller can ask for the size
  // first.
  if (devices && *count) devices[0] = 1;
  *count = 1;
  return 0;
}

int fake_device_name(tli_audio_device_t device, char *name, size_t size) {
  if (device != 1) return EINVAL;
  snprintf(name, size, "card");
  return 0;
}

int fake_open_named_device(const char *name, tli_audio_direction_t, tli_audio_device_t *) {
  // Static because fake_error keeps only a pointer into this string; a local one would be gone by
  // the time the text is read. The next call replaces the text.
  static std::string why;
  why = std::string("no device called ") + name;
  fake_error = why.c_str();
  return ENOENT;
}

int fake_stream_format(tli_audio_device_t, tli_audio_direction_t, tli_audio_stream_format_t *f) {
  *f = {};
  f->sample_rate = card.rates.at(0);
  f->channels_per_frame = card.max_channels;
  f->accepted = card.accepted;
  return 0;
}

int fake_set_stream_format(tli_audio_device_t, tli_audio_direction_t, tli_audio_stream_format_t *f) {
  // One bit in common is enough. A refused request leaves card.set as it was.
  if (!(f->format_flags & card.accepted)) return EINVAL;
  double best = card.rates.at(0);
  // The comparison is strict, so on a tie the earlier rate stays. 16000 gives 44100 (28100 away,
  // against 32000 for 48000), and 50000 gives 48000 (2000 away, against 5900 for 44100).
  for (double r : card.rates)
    if (std::fabs(r - f->sample_rate) < std::fabs(best - f->sample_rate)) best = r;
  f->sample_rate = best;
  // Channel counts are clamped rather than refused: with the default range 6 becomes 2 and 0
  // becomes 1.
  if (f->channels_per_frame < card.min_channels) f->channels_per_frame = card.min_channels;
  if (f->channels_per_frame > card.max_channels) f->channels_per_frame = card.max_channels;
  f->bits_per_channel = f->format_flags == TLI_AUDIO_FORMAT_S16 ? 16 : 32;
  // Copied after the adjustments, so the tests see what was granted and not what was asked.
  card.set = *f;
  ++card.sets;
  return 0;
}

int fake_set_buffer_size(tli_audio_device_t, tli_audio_direction_t, uint32_t) { return 0; }

// Only its address is used, as a non-null handle for the registered callback.
int registration;
int fake_add_io_proc(tli_audio_device_t, tli_audio_direction_t, tli_audio_io_proc_t, void *,
                     tli_audio_io_id_t *id) {
  *id = reinterpret_cast<tli_audio_io_id_t>(&registration);
  return 0;
}

// No stream can be started on this card; the tests only open and close, and pass no samples.
int fake_start(tli_audio_device_t, tli_audio_io_id_t) { return EIO; }
int fake_stop(tli_audio_device_t, tli_audio_io_id_t) { return 0; }
int fake_remove_io_proc(tli_audio_device_t, tli_audio_io_id_t) { return 0; }
bool fake_is_running(tli_audio_device_t, tli_audio_io_id_t) { return false; }
const char *fake_error_text(void) { return fake_error; }

// C++ wants designated initialisers in the order in which the members are declared, so keep that
// order when adding one.
const tli_audio_layer_t fake_layer = {
    .default_device = fake_default_device,
    .device_list = fake_device_list,
    .device_name = fake_device_name,
    .open_named_device = fake_open_named_device,
    .stream_format = fake_stream_format,
    .set_stream_format = fake_set_stream_format,
    .set_buffer_size = fake_set_buffer_size,
    .add_io_proc = fake_add_io_proc,
    .start = fake_start,
    .stop = fake_stop,
    .remove_io_proc = fake_remove_io_proc,
    .is_running = fake_is_running,
    .error_text = fake_error_text,
};

class AudioDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the whole object, so neither a narrowed format mask nor the last granted format
    // leaks into the next test.
    card = FakeCard{};
    fake_error = "";
    tli_audio_use_layer(&fake_layer);
  }
  void TearDown() override { tli_audio_use_layer(nullptr); }
};

// Fields not given here stay zero from the value initialisation.
tul_signalinfo_t signal_of(double rate, unsigned channels, unsigned precision = 0, uint64_t length = 0) {
  tul_signalinfo_t s{};
  s.rate = rate;
  s.channels = channels;
  s.precision = precision;
  s.length = length;
  return s;
}

TEST_F(AudioDevice, RecordingTakesTheAskedFormatWhereTheCardHasIt) {
  // Asked: rate, channels, size -> the card's nearest, the sample format, warnings.
  struct Case {
    double rate;
    unsigned channels, bits;
    uint32_t accepted;
    double got_rate;
    unsigned got_channels;
    uint32_t format;
    bool rate_warned, channels_warned;
  };
  const uint32_t ints = TLI_AUDIO_FORMAT_S32 | TLI_AUDIO_FORMAT_S16;
  // The size asked for picks the sample format only among those the card has: 24 bits go into
  // 32-bit integers, 16 bits do too on a card with nothing smaller, and 32 bits shrink to 16 on a
  // card with nothing larger, all without a warning. Where floats are offered they win even for 16
  // bits.
  const Case cases[] = {
      {48000, 1, 16, ints, 48000, 1, TLI_AUDIO_FORMAT_S16, false, false},
      {96000, 2, 24, ints, 96000, 2, TLI_AUDIO_FORMAT_S32, false, false},
      {16000, 1, 16, ints, 44100, 1, TLI_AUDIO_FORMAT_S16, true, false},   // nearest rate
      {50000, 6, 16, ints, 48000, 2, TLI_AUDIO_FORMAT_S16, true, true},    // both nearest
      {48000, 2, 16, TLI_AUDIO_FORMAT_S32, 48000, 2, TLI_AUDIO_FORMAT_S32, false, false},
      {48000, 2, 32, TLI_AUDIO_FORMAT_S16, 48000, 2, TLI_AUDIO_FORMAT_S16, false, false},
      {48000, 2, 16, ints | TLI_AUDIO_FORMAT_IS_FLOAT, 48000, 2, TLI_AUDIO_FORMAT_IS_FLOAT, false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.bits << " bits");
    card.accepted = c.accepted;
    // A fresh capture for each case, so that a warning from one row cannot satisfy or spoil the
    // checks of the next.
    MessageCapture m;
    tul_signalinfo_t s = signal_of(c.rate, c.channels);
    tul_encodinginfo_t e{};
    tul_init_encodinginfo(&e);
    e.bits_per_sample = c.bits;
    tul_format_t *ft = tul_open_read("default", &s, &e, "alsa");
    ASSERT_NE(ft, nullptr) << m.all();
    EXPECT_EQ(card.set.format_flags, c.format);
    EXPECT_EQ(ft->signal.rate, c.got_rate);
    EXPECT_EQ(ft->signal.channels, c.got_channels);
    const bool is_float = c.format == TLI_AUDIO_FORMAT_IS_FLOAT;
    const unsigned bits = c.format == TLI_AUDIO_FORMAT_S16 ? 16 : 32;
    EXPECT_EQ(ft->encoding.encoding, is_float ? TUL_ENCODING_FLOAT : TUL_ENCODING_SIGNED);
    EXPECT_EQ(ft->encoding.bits_per_sample, bits);
    EXPECT_EQ(ft->signal.precision, tul_precision(ft->encoding.encoding, bits));
    EXPECT_EQ(m.said(2, "can't set sample rate"), c.rate_warned) << m.all();
    // The warning names the count asked for, not the one granted: 6 in the row that ends up with
    // 2.
    EXPECT_EQ(m.said(2, "can't set " + std::to_string(c.channels) + " channels"), c.channels_warned)
        << m.all();
    // Catches warnings of other kinds, which the two checks above would miss.
    if (!c.rate_warned && !c.channels_warned) {
      EXPECT_TRUE(m.texts(2).empty()) << m.all();
    }
    tul_close(ft);
  }
}

TEST_F(AudioDevice, RecordingWithNothingAskedTakesTheDefaultsWithoutWarnings) {
  MessageCapture m;
  tul_format_t *ft = tul_open_read("default", nullptr, nullptr, "alsa");
  ASSERT_NE(ft, nullptr) << m.all();
  // The stream's defaults (48 kHz stereo, 16 bits) are what is asked; the card has them.
  EXPECT_EQ(ft->signal.rate, 48000);
  EXPECT_EQ(ft->signal.channels, 2u);
  EXPECT_EQ(card.set.format_flags, TLI_AUDIO_FORMAT_S16);
  EXPECT_TRUE(m.texts(2).empty()) << m.all();
  tul_close(ft);
}

TEST_F(AudioDevice, PlaybackSettlesOnWhatTheCardTakesAndKeepsTheDuration) {
  MessageCapture m;
  // One second at 22050 Hz mono, 24 bits.
  tul_signalinfo_t s = signal_of(22050, 1, 24, 22050);
  tul_format_t *ft = tul_open_write("default", &s, nullptr, "alsa", nullptr, nullptr);
  ASSERT_NE(ft, nullptr) << m.all();
  EXPECT_EQ(ft->signal.rate, 44100);
  EXPECT_EQ(ft->signal.channels, 1u);
  // The length follows the rate: 22050 samples * 44100 / 22050 = 44100.
  EXPECT_EQ(ft->signal.length, 44100u);  // still one second
  EXPECT_EQ(card.set.format_flags, TLI_AUDIO_FORMAT_S32);
  EXPECT_EQ(ft->encoding.encoding, TUL_ENCODING_SIGNED);
  // The precision is that of the card's samples, not the 24 bits of the stream.
  EXPECT_EQ(ft->signal.precision, 32u);
  // A player is told at report level, not warned: the chain converts.
  EXPECT_TRUE(m.has(3, "formats", "can't set sample rate 22050; using 44100")) << m.all();
  EXPECT_TRUE(m.texts(2).empty()) << m.all();
  tul_close(ft);

  // A 16-bit stream on a card with 16-bit samples goes out as such, so that it is dithered
  // to what the card plays instead of being cut by it.
  MessageCapture m2;
  // The card has this rate and channel count, so not even a report is expected below.
  s = signal_of(48000, 2, 16, 0);
  ft = tul_open_write("default", &s, nullptr, "alsa", nullptr, nullptr);
  ASSERT_NE(ft, nullptr) << m2.all();
  EXPECT_EQ(card.set.format_flags, TLI_AUDIO_FORMAT_S16);
  EXPECT_EQ(ft->signal.precision, 16u);
  EXPECT_TRUE(m2.texts(3).empty()) << m2.all();
  tul_close(ft);
}

TEST_F(AudioDevice, ACardWithoutUsableSamplesIsRefused) {
  // With no format bits set, fake_set_stream_format would turn down whatever is tried.
  card.accepted = 0;
  MessageCapture m;
  tul_signalinfo_t s = signal_of(48000, 2, 16);
  EXPECT_EQ(tul_open_write("default", &s, nullptr, "alsa", nullptr, nullptr), nullptr);
  EXPECT_TRUE(m.has(1, "formats",
                    "can't open audio device `default': audio device takes neither floats nor 16 "
                    "or 32-bit signed integers"))
      << m.all();
}

TEST_F(AudioDevice, FailuresNameTheDeviceAndTheSystemsReason) {
  MessageCapture m;
  tul_signalinfo_t s = signal_of(48000, 2, 16);
  EXPECT_EQ(tul_open_write("nosuch", &s, nullptr, "alsa", nullptr, nullptr), nullptr);
  EXPECT_TRUE(m.has(1, "formats", "can't open audio device `nosuch': no device called nosuch"))
      << m.all();
  // From here the default device fails too. The expected text is the layer's own, not the system's
  // wording for EBUSY.
  card.opens = false;
  EXPECT_EQ(tul_open_read("default", &s, nullptr, "alsa"), nullptr);
  EXPECT_TRUE(m.has(1, "formats", "can't open audio device `default': the card is busy")) << m.all();
  // Covers both failed opens, as they share one capture: a device must not be spoken of as a file.
  EXPECT_FALSE(m.said("file")) << m.all();
}

}  // namespace
