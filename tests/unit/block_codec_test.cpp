// The block-codec interface: IMA and Microsoft ADPCM blocks and GSM frames (WAV49 pairs and
// plain) written and read back through it, with geometry, short last blocks, skipping,
// resets, and the conversion of samples to 16 bits.
#define TUL_MODULE "block_codec_test"
#include "tul_i.h"

#include "adpcm.h"
#include "block_codec.h"
#include "byte_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using tultest::Stream;

using Start = std::function<int(tul_format_t *, tli_block_codec_t *)>;

struct Codec {
  const char *name;
  unsigned channels;
  size_t block_bytes, block_frames;
  Start start;
  double min_snr_db;  // of a decoded sine against the original
};

const Codec codecs[] = {
    {"ima", 2, 512, 505,
     [](tul_format_t *ft, tli_block_codec_t *c) {
       return tli_ima_block_start(ft, c, TUL_MODULE, 2, 512, 505);
     },
     25},
    {"ms", 2, 512, 500,
     [](tul_format_t *ft, tli_block_codec_t *c) {
       return tli_ms_adpcm_block_start(ft, c, TUL_MODULE, 2, 512, 500, 7);
     },
     30},
    {"gsm wav49", 1, 65, 320,
     [](tul_format_t *ft, tli_block_codec_t *c) {
       return tli_gsm_block_start(ft, c, TUL_MODULE, true);
     },
     15},
    {"gsm", 1, 33, 160,
     [](tul_format_t *ft, tli_block_codec_t *c) {
       return tli_gsm_block_start(ft, c, TUL_MODULE, false);
     },
     15},
};

constexpr double pi = 3.14159265358979323846;

// A sine per channel at half scale (a different frequency in each), 8000 Hz, on 16 bits.
std::vector<tul_sample_t> sines(unsigned channels, size_t frames) {
  std::vector<tul_sample_t> v(frames * channels);
  for (size_t i = 0; i < frames; i++)
    for (unsigned c = 0; c < channels; c++)
      v[i * channels + c] = (tul_sample_t)std::lround(
                                16384 * std::sin(2 * pi * (300.0 + 200 * c) * (double)i / 8000)) *
                            65536;
  return v;
}

double snr_db(const std::vector<tul_sample_t> &ref, const std::vector<tul_sample_t> &got) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < ref.size(); i++) {
    const double r = ref[i] / 65536.0, d = got[i] / 65536.0 - r;
    signal += r * r;
    noise += d * d;
  }
  return 10 * std::log10(signal / (noise + 1e-9));
}

// Encodes `in` into a fresh file, returning the stream rewound to its start.
Stream encode(const Codec &k, const std::vector<tul_sample_t> &in, uint64_t *bytes = nullptr) {
  Stream s = Stream::file();
  s.little_endian();
  tli_block_codec_t c{};
  EXPECT_EQ(k.start(&s.ft, &c), TUL_SUCCESS);
  // In uneven calls, so that blocks fill across them.
  for (size_t done = 0, step = 1; done < in.size(); done += step, step = step * 3 + 1) {
    const size_t n = std::min(step, in.size() - done);
    EXPECT_EQ(tli_block_write(&s.ft, &c, in.data() + done, n), n);
  }
  EXPECT_EQ(tli_block_flush(&s.ft, &c), TUL_SUCCESS);
  if (bytes) *bytes = c.bytes;
  EXPECT_EQ(c.frames, in.size() / k.channels);
  tli_block_stop(&c);
  EXPECT_EQ(c.packet, nullptr);
  tli_rewind(&s.ft);
  return s;
}

std::vector<tul_sample_t> decode(tul_format_t *ft, tli_block_codec_t *c, size_t max,
                                 tli_block_status_t *status) {
  std::vector<tul_sample_t> out(max);
  size_t done = 0;
  for (size_t step = 7; done < max; step = step * 2 + 3) {
    const size_t got = tli_block_read(ft, c, out.data() + done, std::min(step, max - done), status);
    done += got;
    if (*status != TLI_BLOCK_OK) break;
  }
  out.resize(done);
  return out;
}

TEST(BlockCodec, RoundTripsThroughTheInterfaceInWholeBlocks) {
  for (const Codec &k : codecs) {
    SCOPED_TRACE(k.name);
    const size_t blocks = 5, frames = blocks * k.block_frames - k.block_frames / 3;
    const std::vector<tul_sample_t> in = sines(k.channels, frames);
    uint64_t bytes;
    Stream s = encode(k, in, &bytes);
    EXPECT_EQ(bytes, blocks * k.block_bytes);  // the last block padded with silence
    EXPECT_EQ(s.contents().size(), blocks * k.block_bytes);

    tli_block_codec_t c{};
    ASSERT_EQ(k.start(&s.ft, &c), TUL_SUCCESS);
    EXPECT_EQ(c.block_bytes, k.block_bytes);
    EXPECT_EQ(c.block_frames, k.block_frames);
    EXPECT_EQ(c.channels, k.channels);
    tli_block_status_t status;
    std::vector<tul_sample_t> out = decode(&s.ft, &c, blocks * k.block_frames * k.channels + 1, &status);
    EXPECT_EQ(status, TLI_BLOCK_END);
    ASSERT_EQ(out.size(), blocks * k.block_frames * k.channels);
    out.resize(in.size());
    EXPECT_GT(snr_db(in, out), k.min_snr_db);
    for (tul_sample_t v : out) ASSERT_EQ(v & 0xFFFF, 0);  // 16-bit values at the top
    tli_block_stop(&c);
  }
}

TEST(BlockCodec, ResetGivesAFreshCodecAndSkipEqualsReadingAndDropping) {
  for (const Codec &k : codecs) {
    SCOPED_TRACE(k.name);
    const size_t frames = 3 * k.block_frames;
    const std::vector<tul_sample_t> in = sines(k.channels, frames);
    Stream s = encode(k, in);
    tli_block_codec_t c{};
    ASSERT_EQ(k.start(&s.ft, &c), TUL_SUCCESS);
    tli_block_status_t status;
    const std::vector<tul_sample_t> first = decode(&s.ft, &c, in.size(), &status);
    ASSERT_EQ(first.size(), in.size());

    // Decoding again after a reset gives the same samples (GSM keeps state between frames).
    tli_rewind(&s.ft);
    ASSERT_EQ(tli_block_reset(&s.ft, &c), TUL_SUCCESS);
    EXPECT_EQ(decode(&s.ft, &c, in.size(), &status), first);

    // Skipping into the second block, then reading, lands on the same samples.
    const uint64_t skip = k.block_frames + 3;
    tli_rewind(&s.ft);
    ASSERT_EQ(tli_block_reset(&s.ft, &c), TUL_SUCCESS);
    EXPECT_EQ(tli_block_skip(&s.ft, &c, skip, &status), skip);
    EXPECT_EQ(status, TLI_BLOCK_OK);
    const std::vector<tul_sample_t> rest = decode(&s.ft, &c, in.size(), &status);
    EXPECT_EQ(rest, std::vector<tul_sample_t>(first.begin() + (ptrdiff_t)(skip * k.channels), first.end()));
    // Skipping past the end stops there.
    tli_rewind(&s.ft);
    ASSERT_EQ(tli_block_reset(&s.ft, &c), TUL_SUCCESS);
    EXPECT_EQ(tli_block_skip(&s.ft, &c, frames + 10, &status), frames);
    EXPECT_EQ(status, TLI_BLOCK_END);
    tli_block_stop(&c);

    // An encoder reset in mid-stream encodes as a fresh one.
    Stream a = Stream::file(), b = Stream::file();
    tli_block_codec_t ca{}, cb{};
    ASSERT_EQ(k.start(&a.ft, &ca), TUL_SUCCESS);
    ASSERT_EQ(k.start(&b.ft, &cb), TUL_SUCCESS);
    tli_block_write(&a.ft, &ca, in.data(), k.block_frames * k.channels);
    ASSERT_EQ(tli_block_reset(&a.ft, &ca), TUL_SUCCESS);
    const std::string before = a.contents();
    tli_block_write(&a.ft, &ca, in.data(), in.size());
    tli_block_write(&b.ft, &cb, in.data(), in.size());
    EXPECT_EQ(a.contents().substr(before.size()), b.contents());
    tli_block_stop(&ca);
    tli_block_stop(&cb);
  }
}

TEST(BlockCodec, AShortLastBlockYieldsWhatItHoldsOrEndsShort) {
  for (const Codec &k : codecs) {
    SCOPED_TRACE(k.name);
    const std::vector<tul_sample_t> in = sines(k.channels, 2 * k.block_frames);
    std::string bytes = encode(k, in).contents();
    // IMA: header (4 bytes a channel) plus one 4-byte group a channel holds 9 frames;
    // Microsoft: 7 header bytes a channel hold 2 frames and each further byte 2 / channels.
    struct Cut {
      size_t keep;     // bytes of the second block kept
      size_t frames;   // frames it then yields (0: none, the read ends short)
    };
    std::vector<Cut> cuts;
    if (std::string(k.name) == "ima") cuts = {{16, 9}, {7, 0}, {1, 0}};
    else if (std::string(k.name) == "ms") cuts = {{14 + 10, 12}, {13, 0}};
    else cuts = {{k.block_bytes - 1, 0}, {1, 0}};
    for (const Cut &cut : cuts) {
      SCOPED_TRACE(cut.keep);
      Stream s = Stream::file(bytes.substr(0, k.block_bytes + cut.keep));
      tli_block_codec_t c{};
      ASSERT_EQ(k.start(&s.ft, &c), TUL_SUCCESS);
      tli_block_status_t status;
      const std::vector<tul_sample_t> out = decode(&s.ft, &c, in.size(), &status);
      EXPECT_EQ(out.size(), (k.block_frames + cut.frames) * k.channels);
      EXPECT_EQ(status, cut.frames ? TLI_BLOCK_END : TLI_BLOCK_SHORT);
      if (!cut.frames) {
        EXPECT_EQ(c.short_bytes, cut.keep);
      }
      tli_block_stop(&c);
    }
  }
}

TEST(BlockCodec, SamplesReachSixteenBitsRoundedForGsmAndTruncatedForAdpcm) {
  // A value just below a 16-bit step: rounding goes up, dropping the low bits goes down.
  const tul_sample_t below = 1000 * 65536 + 65535;
  std::vector<tul_sample_t> in(320, below);
  in[0] = TUL_SAMPLE_MAX;  // clips when rounded
  for (const Codec &k : {codecs[0], codecs[2]}) {
    Stream s = Stream::file();
    tli_block_codec_t c{};
    ASSERT_EQ(k.start(&s.ft, &c), TUL_SUCCESS);
    s.ft.clips = 0;
    tli_block_write(&s.ft, &c, in.data(), 2);
    const bool rounds = c.round_input;
    EXPECT_EQ(c.samples[1], rounds ? 1001 : 1000) << k.name;
    EXPECT_EQ(c.samples[0], 32767) << k.name;
    EXPECT_EQ(s.ft.clips, 0u) << k.name;  // rounding to full scale is no clip
    EXPECT_EQ(rounds, k.channels == 1);  // GSM rounds; ADPCM keeps the top bits as they are
    tli_block_stop(&c);
  }
  // The named helpers themselves.
  uint64_t clips = 0;
  EXPECT_EQ(tli_sample_to_16(below, clips), 1001);
  EXPECT_EQ(tli_sample_to_16(-below, clips), -1001);
  EXPECT_EQ(tli_sample_to_16(TUL_SAMPLE_MIN, clips), -32768);
  EXPECT_EQ(clips, 0u);
  EXPECT_EQ(tli_sample_to_16(TUL_SAMPLE_MAX, clips), 32767);
  EXPECT_EQ(clips, 0u);
  EXPECT_EQ(tli_sample_to_16_truncated(below), 1000);
  EXPECT_EQ(tli_sample_to_16_truncated(-1), -1);
  EXPECT_EQ(tli_sample_from_16(-1), -65536);
  EXPECT_EQ(tli_sample_from_16(32767), 32767 * 65536);
}

}  // namespace
