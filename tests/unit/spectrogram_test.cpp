// spectrogram through the chain engine; the PNG it writes is read back with libpng and its
// size, palette and pixels checked against what the image's layout and the signal imply.
#include "tul_i.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "chain.h"
#include "cli.h"
#include "library.h"

namespace {

using tultest::ChainResult;
using tultest::ChainSetup;

[[maybe_unused]] const auto *const library =
    ::testing::AddGlobalTestEnvironment(new tultest::Library);

// ---------------------------------------------------------------------------
// Reading the image back

struct Png {
  bool ok = false;
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  std::vector<png_color> palette;
  std::vector<std::vector<png_byte>> rows;  // palette indices, top row first

  // The index at x, with y counted from the bottom row as the effect draws.
  int at(int x, int y) const { return rows[height - 1 - (png_uint_32)y][(size_t)x]; }
};

void read_error(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }

// Decodes the whole file; only plain values live here, as libpng's errors jump back into it.
bool decode(FILE *f, Png *out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, read_error, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->bit_depth = png_get_bit_depth(png, info);
  out->colour_type = png_get_color_type(png, info);
  png_colorp palette = nullptr;
  int colours = 0;
  if (png_get_PLTE(png, info, &palette, &colours)) out->palette.assign(palette, palette + colours);
  png_bytepp rows = png_get_rows(png, info);
  const size_t bytes = png_get_rowbytes(png, info);
  for (png_uint_32 y = 0; y < out->height; ++y) out->rows.emplace_back(rows[y], rows[y] + bytes);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Png read_png(const std::string &path) {
  Png out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  out.ok = decode(f, &out);
  fclose(f);
  return out;
}

// ---------------------------------------------------------------------------
// Signals and runs

std::vector<tul_sample_t> tone(double f, double rate, double seconds, unsigned channels = 1,
                               double amplitude = 0.5) {
  const size_t n = (size_t)(rate * seconds);
  std::vector<tul_sample_t> v(n * channels);
  for (size_t t = 0; t < n; ++t)
    for (unsigned c = 0; c < channels; ++c)
      v[t * channels + c] =
          (tul_sample_t)std::lround(amplitude * 2147483647.0 * std::sin(2 * M_PI * f * t / rate));
  return v;
}

struct Image {
  ChainResult result;
  Png png;
};

Image spectrogram(const tultest::TempDir &dir, std::vector<tul_sample_t> input, double rate,
                  unsigned channels, std::vector<std::string> args) {
  ChainSetup setup;
  setup.input = std::move(input);
  setup.rate = rate;
  setup.channels = channels;
  const std::string path = dir.file("out.png");
  remove(path.c_str());
  args.insert(args.begin(), {"-o", path});
  Image r;
  r.result = tultest::run_effect(setup, "spectrogram", args);
  r.png = read_png(path);
  return r;
}

// The row of the largest index in column k of the first channel's area (rows from y0).
int brightest_row(const Png &png, int k, int x0, int y0, int rows) {
  int best = -1, best_index = -1;
  for (int j = 0; j < rows; ++j)
    if (png.at(x0 + k, y0 + j) > best_index) best_index = png.at(x0 + k, y0 + j), best = j;
  return best;
}

// ---------------------------------------------------------------------------

TEST(Spectrogram, DefaultAndRawImageSizes) {
  tultest::TempDir dir;
  struct Case {
    unsigned channels;
    std::vector<std::string> args;
    png_uint_32 width, height;
  } cases[] = {
      // 10 s at 44.1 kHz: 800 columns at 80 per second of a 1024-point transform, 513 rows.
      {1, {}, 944, 591},
      {1, {"-t", "A title"}, 944, 611},
      {2, {}, 944, 2 * 258 + 77},  // 512 points per channel: 257 rows each
      {1, {"-r"}, 800, 513},
      {2, {"-r"}, 800, 515},
      {1, {"-y", "129"}, 944, 130 + 77},
      {1, {"-X", "200"}, 2144, 591},  // 2000 columns at 200 per second
      {1, {"-Y", "300"}, 944, 258 + 77},
  };
  for (const Case &c : cases) {
    const Image r = spectrogram(dir, tone(1000, 44100, 10, c.channels), 44100, c.channels, c.args);
    ASSERT_TRUE(r.result.added) << r.result.messages.all();
    ASSERT_TRUE(r.png.ok) << r.result.messages.all();
    EXPECT_EQ(r.png.width, c.width) << c.channels << " " << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.png.height, c.height) << c.channels << " " << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.png.bit_depth, 8);
    EXPECT_EQ(r.png.colour_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(r.result.output.size(), 441000u * c.channels);  // the audio passes through
  }
  const Image r = spectrogram(dir, tone(1000, 44100, 10), 44100, 1, {});
  EXPECT_TRUE(r.result.messages.has(4, "spectrogram",
                                    "duration=10 x_size=800 pixels_per_sec=80 dft_size=1024"))
      << r.result.messages.all();
}

TEST(Spectrogram, ToneIsBrightestInItsBinInEveryColumn) {
  tultest::TempDir dir;
  // 1 kHz at 44.1 kHz: bin 1000 * 1024 / 44100 = 23.2 of the default transform.
  const Image r = spectrogram(dir, tone(1000, 44100, 10), 44100, 1, {});
  ASSERT_TRUE(r.png.ok) << r.result.messages.all();
  int columns = 0;
  for (int k = 0; k < 800; ++k) {
    if (r.png.at(58 + k, 48) == 0) continue;  // no column drawn here
    ++columns;
    ASSERT_EQ(brightest_row(r.png, k, 58, 48, 513), 23) << k;
  }
  EXPECT_GE(columns, 798);
}

TEST(Spectrogram, DirectTransformForSizesThatAreNotPowersOfTwo) {
  tultest::TempDir dir;
  // -y 130: 258 points, done without the FFT; -y 129: 256 points by FFT. A tone at bin 10 of
  // 258 points is at 10 * 256 / 258 = 9.9 of 256.
  const double f = 10 * 44100.0 / 258;
  for (const char *y : {"130", "129"}) {
    const Image r = spectrogram(dir, tone(f, 44100, 2, 2), 44100, 2, {"-y", y, "-r"});
    ASSERT_TRUE(r.png.ok) << r.result.messages.all();
    const int rows = atoi(y);
    ASSERT_EQ(r.png.height, (png_uint_32)(2 * (rows + 1) - 1));
    for (int k = 0; k < 150; k += 10) {
      EXPECT_EQ(brightest_row(r.png, k, 0, rows + 1, rows), 10) << y << " top " << k;
      EXPECT_EQ(brightest_row(r.png, k, 0, 0, rows), 10) << y << " bottom " << k;
    }
  }
}

TEST(Spectrogram, EveryWindowShowsTheToneInItsBin) {
  tultest::TempDir dir;
  for (const char *w : {"Hann", "Hamming", "Bartlett", "Rectangular", "Kaiser", "Dolph"}) {
    const Image r = spectrogram(dir, tone(1000, 44100, 2), 44100, 1, {"-w", w, "-r", "-x", "200"});
    ASSERT_TRUE(r.png.ok) << w << r.result.messages.all();
    for (int k = 5; k < 195; k += 10) EXPECT_EQ(brightest_row(r.png, k, 0, 0, 513), 23) << w << k;
  }
}

// The palette's formulas: levels 4 ... 4 + L - 1 after the four fixed entries.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb &) const = default;
};
Rgb entry(const Png &png, size_t i) {
  return {png.palette[i].red, png.palette[i].green, png.palette[i].blue};
}
Rgb to_bytes(double r, double g, double b) {
  return {(int)(r * 255 + .5), (int)(g * 255 + .5), (int)(b * 255 + .5)};
}
Rgb default_level(double x) {
  const double r = x < .13 ? 0 : x < .73 ? std::sin((x - .13) / .6 * M_PI / 2) : 1;
  const double g = x < .6 ? 0 : x < .91 ? std::sin((x - .6) / .31 * M_PI / 2) : 1;
  const double b = x < .6 ? .5 * std::sin(x / .6 * M_PI) : x < .78 ? 0 : (x - .78) / .22;
  return to_bytes(r, g, b);
}

TEST(Spectrogram, PaletteEntries) {
  tultest::TempDir dir;
  const std::vector<tul_sample_t> in = tone(1000, 8000, 1);
  const Image plain = spectrogram(dir, in, 8000, 1, {});
  ASSERT_TRUE(plain.png.ok) << plain.result.messages.all();
  ASSERT_EQ(plain.png.palette.size(), 4u + 251);
  EXPECT_EQ(entry(plain.png, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(entry(plain.png, 1), (Rgb{255, 255, 255}));
  EXPECT_EQ(entry(plain.png, 2), (Rgb{191, 191, 191}));
  EXPECT_EQ(entry(plain.png, 3), (Rgb{127, 127, 127}));
  for (int i = 0; i < 251; ++i) ASSERT_EQ(entry(plain.png, 4 + i), default_level(i / 250.0)) << i;
  EXPECT_EQ(entry(plain.png, 4 + 250), (Rgb{255, 255, 255}));

  // Light: reversed levels and light fixed entries.
  const Image light = spectrogram(dir, in, 8000, 1, {"-l"});
  ASSERT_TRUE(light.png.ok);
  EXPECT_EQ(entry(light.png, 0), (Rgb{221, 216, 208}));
  EXPECT_EQ(entry(light.png, 1), (Rgb{0, 0, 0}));
  EXPECT_EQ(entry(light.png, 2), (Rgb{63, 63, 63}));
  EXPECT_EQ(entry(light.png, 3), (Rgb{63, 63, 63}));
  for (int i = 0; i < 251; ++i)
    ASSERT_EQ(entry(light.png, 4 + 250 - i), default_level(i / 250.0)) << i;

  // -p 2 exchanges red and green.
  const Image swapped = spectrogram(dir, in, 8000, 1, {"-p", "2"});
  ASSERT_TRUE(swapped.png.ok);
  for (int i = 0; i < 251; ++i) {
    const Rgb d = default_level(i / 250.0);
    ASSERT_EQ(entry(swapped.png, 4 + i), (Rgb{d.g, d.r, d.b})) << i;
  }

  // Monochrome: a grey ramp; on a light background its own grey.
  const Image mono = spectrogram(dir, in, 8000, 1, {"-m", "-l"});
  ASSERT_TRUE(mono.png.ok);
  EXPECT_EQ(entry(mono.png, 0), (Rgb{223, 223, 223}));
  for (int i = 0; i < 251; ++i) {
    const int v = (int)(i / 250.0 * 255 + .5);
    ASSERT_EQ(entry(mono.png, 4 + 250 - i), (Rgb{v, v, v})) << i;
  }

  // High colour: black to white through seven parts, each component rising, falling or
  // holding in each part.
  const Image high = spectrogram(dir, in, 8000, 1, {"-h"});
  ASSERT_TRUE(high.png.ok);
  EXPECT_EQ(entry(high.png, 4), (Rgb{0, 0, 0}));
  EXPECT_EQ(entry(high.png, 4 + 250), (Rgb{255, 255, 255}));
  for (int i = 0; i < 251; ++i) {
    const double x = i / 250.0;
    const int part = std::min((int)std::floor(7 * x), 6);
    const double f = 7 * x - part, a = f * M_PI / 2;
    const double rise = f, fall = 1 - f, up = std::sin(a), down = std::cos(a);
    const double r[7] = {rise, fall, 0, 0, up, 1, 1};
    const double g[7] = {0, 0, up, 1, 1, down, up};
    const double b[7] = {rise, 1, 1, down, 0, 0, up};
    ASSERT_EQ(entry(high.png, 4 + i), to_bytes(r[part], g[part], b[part])) << i;
  }

  // Fewest levels, and the alternative set's limit.
  const Image coarse = spectrogram(dir, in, 8000, 1, {"-q", "0"});
  ASSERT_TRUE(coarse.png.ok);
  EXPECT_EQ(coarse.png.palette.size(), 6u);
  const Image alt = spectrogram(dir, in, 8000, 1, {"-A"});
  ASSERT_TRUE(alt.png.ok);
  EXPECT_EQ(alt.png.palette.size(), 4u + 169);
  EXPECT_EQ(entry(alt.png, 4), (Rgb{0, 0, 0}));
}

TEST(Spectrogram, FrameAndColourBar) {
  tultest::TempDir dir;
  const Image r = spectrogram(dir, tone(1000, 44100, 10), 44100, 1, {});
  ASSERT_TRUE(r.png.ok);
  // The frame in colour 3 around the plot of 800 x 513 at (58, 48).
  for (int y = 47; y <= 48 + 513; ++y) {
    ASSERT_EQ(r.png.at(57, y), 3) << y;
    ASSERT_EQ(r.png.at(858, y), 3) << y;
  }
  for (int x = 58; x < 858; ++x) {
    ASSERT_EQ(r.png.at(x, 47), 3) << x;
    ASSERT_EQ(r.png.at(x, 48 + 513), 3) << x;
  }
  // The bar: 400 rows from the lowest level to the highest, centred on the plot's height.
  const int d = (513 - 400) / 2, x = 944 - 49;
  EXPECT_EQ(r.png.at(x, d + 48), 4 + 1);  // -120 dB: the lowest level above "below range"
  EXPECT_EQ(r.png.at(x, d + 48 + 399), 4 + 250);
  EXPECT_EQ(r.png.at(x + 13, d + 48 + 200), r.png.at(x, d + 48 + 200));
  for (int i = 1; i < 400; ++i) ASSERT_GE(r.png.at(x, d + 48 + i), r.png.at(x, d + 47 + i)) << i;
  // -a leaves the frame out.
  const Image bare = spectrogram(dir, tone(1000, 44100, 1), 44100, 1, {"-a"});
  ASSERT_TRUE(bare.png.ok);
  EXPECT_EQ(bare.png.at(57, 300), 0);
}

TEST(Spectrogram, BytesOutsideTheFontShowItsFallbackGlyph) {
  tultest::TempDir dir;
  const std::vector<tul_sample_t> in = tone(1000, 8000, 0.5);
  const Image box = spectrogram(dir, in, 8000, 1, {"-t", "\x7f\x7f\x7f"});
  const Image high = spectrogram(dir, in, 8000, 1, {"-t", "\x80\xe9\xff"});
  const Image low = spectrogram(dir, in, 8000, 1, {"-t", "\x01\x1f\x7f"});
  const Image plain = spectrogram(dir, in, 8000, 1, {"-t", "   "});
  ASSERT_TRUE(box.png.ok && high.png.ok && low.png.ok && plain.png.ok);
  EXPECT_EQ(high.png.rows, box.png.rows);
  EXPECT_EQ(low.png.rows, box.png.rows);
  EXPECT_NE(plain.png.rows, box.png.rows);  // the glyphs were drawn
}

TEST(Spectrogram, OnlyTheColumnsProducedAreDrawn) {
  tultest::TempDir dir;
  // One second at 100 columns a second in an image of 800 columns.
  const Image r = spectrogram(dir, tone(1000, 44100, 1), 44100, 1, {"-x", "800", "-X", "100"});
  ASSERT_TRUE(r.png.ok) << r.result.messages.all();
  int drawn = 0;
  for (int k = 0; k < 800; ++k) drawn += r.png.at(58 + k, 48 + 23) != 0;
  EXPECT_NEAR(drawn, 100, 1);
  for (int k = 110; k < 800; ++k)
    for (int j = 0; j < 513; j += 16) ASSERT_EQ(r.png.at(58 + k, 48 + j), 0) << k << " " << j;
}

TEST(Spectrogram, FullImageIsReportedAndEndsTheInputOnlyWithT) {
  tultest::TempDir dir;
  const std::vector<tul_sample_t> in = tone(1000, 44100, 3);
  Image r = spectrogram(dir, in, 44100, 1, {"-x", "100", "-X", "100"});
  ASSERT_TRUE(r.png.ok);
  EXPECT_TRUE(r.result.messages.has(3, "spectrogram", "PNG truncated at 1 seconds"))
      << r.result.messages.all();
  EXPECT_EQ(r.result.output.size(), in.size());
  r = spectrogram(dir, in, 44100, 1, {"-x", "100", "-X", "100", "-T"});
  ASSERT_TRUE(r.png.ok);
  EXPECT_LT(r.result.output.size(), in.size() / 2);
  EXPECT_GE(r.result.output.size(), 44100u);
}

TEST(Spectrogram, StepIsAtLeastOneSample) {
  tultest::TempDir dir;
  // 100 Hz at 5000 columns a second: less than a sample per column.
  const Image r = spectrogram(dir, tone(10, 100, 2), 100, 1, {"-X", "5000"});
  ASSERT_TRUE(r.png.ok) << r.result.messages.all();
  EXPECT_TRUE(r.result.messages.has(4, "spectrogram", "step_size=1 block_steps=1"))
      << r.result.messages.all();
}

TEST(Spectrogram, StartPositionSkipsAudio) {
  tultest::TempDir dir;
  // Silence, then the tone from 5 s: starting there, every column shows the tone.
  std::vector<tul_sample_t> in(5 * 8000, 0);
  const std::vector<tul_sample_t> t = tone(1000, 8000, 5);
  in.insert(in.end(), t.begin(), t.end());
  const Image r = spectrogram(dir, in, 8000, 1, {"-S", "5", "-r"});
  ASSERT_TRUE(r.png.ok) << r.result.messages.all();
  // 5 s left to fit 800 columns: 160 a second.
  EXPECT_TRUE(r.result.messages.has(4, "spectrogram",
                                    "duration=5 x_size=800 pixels_per_sec=160 dft_size=1024"))
      << r.result.messages.all();
  for (int k = 20; k < 780; k += 20) EXPECT_EQ(brightest_row(r.png, k, 0, 0, 513), 128) << k;
}

TEST(Spectrogram, OutputFailures) {
  tultest::TempDir dir;
  ChainSetup setup;
  setup.input = tone(1000, 8000, 0.5);
  setup.rate = 8000;
  // A file that cannot be made: a message, no image, and the run still succeeds.
  const std::string missing = dir.file("no/such/dir.png");
  ChainResult r = tultest::run_effect(setup, "spectrogram", {"-o", missing});
  EXPECT_EQ(r.flow, TUL_SUCCESS);
  EXPECT_TRUE(r.messages.has(1, "spectrogram",
                             "failed to create `" + missing + "': No such file or directory"))
      << r.messages.all();
  // A device that takes nothing: libpng's write failure is caught and reported, and the
  // device is left alone.
  if (tultest::file_exists("/dev/full")) {
    r = tultest::run_effect(setup, "spectrogram", {"-o", "/dev/full"});
    EXPECT_TRUE(r.messages.said(1, "failed to write `/dev/full': ")) << r.messages.all();
    EXPECT_TRUE(tultest::file_exists("/dev/full"));
  }
}

TEST(Spectrogram, TooLargeAnImageIsRefused) {
  ChainSetup setup;
  setup.input = std::vector<tul_sample_t>(200, 0);
  setup.channels = 2;
  const ChainResult r = tultest::run_effect(setup, "spectrogram", {"-x", "200000", "-y", "1200"});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.said(1, "an image of 200144 x 2499 pixels of 2 channel(s) would need"))
      << r.messages.all();
}

TEST(Spectrogram, StandardOutputIsClaimedOnceAndFreedWithTheEffect) {
  tultest::SavedGlobals saved;
  tul_globals_t *g = tul_get_globals();
  g->stdout_in_use_by = nullptr;
  tultest::MessageCapture capture;
  const tul_effect_handler_t *h = tul_find_effect("spectrogram");
  char o[] = "-o", dash[] = "-";
  char *args[] = {o, dash};
  auto make = [&](int expected) {
    tul_effect_t *e = tul_create_effect(h);
    EXPECT_EQ(tul_effect_options(e, 2, args), expected);
    return e;
  };
  auto release = [](tul_effect_t *e) {
    e->handler.kill(e);
    tli_free(e->priv);
    tli_free(e);
  };

  // Two at once: the second cannot have it, and giving up does not free it.
  tul_effect_t *first = make(TUL_SUCCESS);
  EXPECT_STREQ(g->stdout_in_use_by, "spectrogram");
  release(make(TUL_EOF));
  EXPECT_TRUE(capture.has(1, "spectrogram", "stdout already in use by `spectrogram'"))
      << capture.all();
  EXPECT_STREQ(g->stdout_in_use_by, "spectrogram");
  // Once the first is gone, the same effect made again (the next chain of a run) claims it.
  release(first);
  EXPECT_EQ(g->stdout_in_use_by, nullptr);
  release(make(TUL_SUCCESS));
  EXPECT_EQ(g->stdout_in_use_by, nullptr);
  // Another user keeps it.
  g->stdout_in_use_by = "audio output";
  release(make(TUL_EOF));
  EXPECT_TRUE(capture.has(1, "spectrogram", "stdout already in use by `audio output'"));
  EXPECT_STREQ(g->stdout_in_use_by, "audio output");
}

TEST(Spectrogram, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    const char *message;  // the failure, then the usage (when `usage`)
    bool usage;
  } cases[] = {
      {{"-x", "100", "-X", "100", "-d", "10"}, "only two of -x, -X, -d may be given", false},
      {{"-y", "100", "-Y", "300"}, "only one of -y, -Y may be given", false},
      {{"-x", "50"}, "parameter `p->x_size0' must be between 100 and 200000", true},
      {{"-X", "0"}, "parameter `p->pixels_per_sec' must be between 1 and 5000", true},
      {{"-y", "1201"}, "parameter `p->y_size' must be between 64 and 1200", true},
      {{"-Y", "100"}, "parameter `p->Y_size' must be between 130 and 2050", true},
      {{"-z", "10"}, "parameter `p->dB_range' must be between 20 and 180", true},
      {{"-Z", "-101"}, "parameter `p->gain' must be between -100 and 100", true},
      {{"-q", "250"}, "parameter `p->spectrum_points' must be between 0 and 249", true},
      {{"-p", "7"}, "parameter `p->perm' must be between 1 and 6", true},
      {{"-W", "11"}, "parameter `p->window_adjust' must be between -10 and 10", true},
      {{"-x", "100x"}, "parameter `p->x_size0' must be between 100 and 200000", true},
      {{"-k"}, "invalid option `-k'", true},
      {{"-w", "Triangle"}, nullptr, true},
      {{"-d", "1:00x"}, nullptr, true},
      {{"-S", "=1x"}, nullptr, true},
      {{"left", "over"}, nullptr, true},
  };
  const std::string usage_start =
      "usage: [options]\n\t-x num\tX-axis size in pixels; default derived or 800";
  for (const Case &c : cases) {
    ChainSetup setup;
    setup.input = {0};
    const ChainResult r = tultest::run_effect(setup, "spectrogram", c.args);
    EXPECT_NE(r.getopts, TUL_SUCCESS) << c.args[0];
    const std::vector<std::string> fails = r.messages.texts(1);
    ASSERT_FALSE(fails.empty()) << c.args[0];
    if (c.message) {
      EXPECT_EQ(fails[0], c.message) << c.args[0];
    }
    if (c.usage) {
      EXPECT_EQ(fails.back().rfind(usage_start, 0), 0u) << c.args[0] << ": " << fails.back();
    } else {
      EXPECT_EQ(fails.size(), 1u) << c.args[0];
    }
  }
}

TEST(Spectrogram, UsageListsEveryOption) {
  const tul_effect_handler_t *h = tul_find_effect("spectrogram");
  ASSERT_NE(h, nullptr);
  const std::string usage = h->usage;
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 22);
  EXPECT_NE(usage.find("\n\t-S position\tStart the spectrogram at the given input position"),
            std::string::npos);
}

TEST(Spectrogram, StartNeedsAKnownLengthToCountFromTheEnd) {
  ChainSetup setup;
  setup.endless = true;
  setup.cap = 1000;
  const ChainResult r = tultest::run_effect(setup, "spectrogram", {"-S", "-1", "-o", "/dev/null"});
  EXPECT_FALSE(r.added);
  EXPECT_TRUE(r.messages.has(1, "spectrogram", "-S option: audio length is unknown"))
      << r.messages.all();
}

}  // namespace
