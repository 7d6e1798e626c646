// The effect registry, instances, chains and the chain engine, driven by small test effects.
#define TUL_MODULE "effects_test"
#include "tul_i.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "messages.h"

namespace {

// ---------------------------------------------------------------------------
// A log the test effects write into

struct Log {
  std::vector<tul_sample_t> received;     // what the sink took, in order
  std::vector<size_t> drain_offers;       // room offered to the source's drain
  std::vector<size_t> chan_offers;        // input offered to per-channel instances
  std::vector<size_t> started, stopped;   // flow_index of each start and stop of `chan`
  std::vector<const double *> start_mult; // in_signal.mult seen by each start of `chan`
  std::vector<size_t> imin_offers;
  int calls = 0;  // every flow or drain of any test effect
  int kills = 0;
};
Log lg;

// Frame k, channel c of the test signal.
tul_sample_t value(uint64_t k, unsigned c) { return static_cast<tul_sample_t>(k * 16 + c); }

// ---------------------------------------------------------------------------
// Test effects. Their configuration is written into the private area after creation, as
// getopts would.

// Source: drains `frames` frames of the test signal, at most `max_frames` per call.
struct src_priv {
  uint64_t frames, pos, max_frames;
};
TLI_PLAIN_PRIV(src_priv);
int src_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  ++lg.calls;
  src_priv *p = static_cast<src_priv *>(effp->priv);
  unsigned ch = effp->out_signal.channels;
  lg.drain_offers.push_back(*osamp);
  uint64_t n = std::min<uint64_t>(*osamp / ch, p->frames - p->pos);
  if (p->max_frames) n = std::min(n, p->max_frames);
  for (uint64_t k = 0; k < n; ++k)
    for (unsigned c = 0; c < ch; ++c) *obuf++ = value(p->pos + k, c);
  p->pos += n;
  *osamp = n * ch;
  return n ? TUL_SUCCESS : TUL_EOF;
}
const tul_effect_handler_t src_h = {"src", nullptr,
                                    TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_CHANGES_LENGTH, nullptr,
                                    nullptr, nullptr, src_drain, nullptr, nullptr,
                                    sizeof(src_priv)};

// Sink: keeps everything.
int sink_flow(tul_effect_t *, const tul_sample_t *ibuf, tul_sample_t *, size_t *isamp,
              size_t *osamp) {
  ++lg.calls;
  lg.received.insert(lg.received.end(), ibuf, ibuf + *isamp);
  *osamp = 0;
  return TUL_SUCCESS;
}
const tul_effect_handler_t sink_h = {"sink", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                     sink_flow, nullptr, nullptr, nullptr, 0};

// Copies, one instance for all channels (every slot defaulted).
const tul_effect_handler_t copy_h = {"copy", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 0};

// Per channel: adds (channel + 1) * 1000000; its start can fail for one channel or collapse
// the effect to one instance. Owns heap memory from start to stop.
struct chan_priv {
  size_t fail_index;  // 1 + the instance whose start fails; 0 none
  bool collapse;
  int *scratch;
};
TLI_PLAIN_PRIV(chan_priv);
int chan_start(tul_effect_t *effp) {
  chan_priv *p = static_cast<chan_priv *>(effp->priv);
  lg.started.push_back(effp->flow_index);
  lg.start_mult.push_back(effp->in_signal.mult);
  if (p->fail_index && p->fail_index - 1 == effp->flow_index) return TUL_EOF;
  if (p->collapse) effp->flow_count = 1;
  p->scratch = static_cast<int *>(tli_malloc(64));
  return TUL_SUCCESS;
}
int chan_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
              size_t *osamp) {
  ++lg.calls;
  lg.chan_offers.push_back(*isamp);
  size_t n = std::min(*isamp, *osamp);
  tul_sample_t add = static_cast<tul_sample_t>((effp->flow_index + 1) * 1000000);
  if (effp->flow_count == 1) add = 0;
  for (size_t i = 0; i < n; ++i) obuf[i] = ibuf[i] + add;
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}
int chan_stop(tul_effect_t *effp) {
  chan_priv *p = static_cast<chan_priv *>(effp->priv);
  lg.stopped.push_back(effp->flow_index);
  tli_free(p->scratch);
  p->scratch = nullptr;
  return TUL_SUCCESS;
}
const tul_effect_handler_t chan_h = {"chan", nullptr, TUL_EFFECT_HANDLES_GAIN, nullptr, chan_start,
                                     chan_flow, nullptr, chan_stop, nullptr, sizeof(chan_priv)};
// Per channel, every slot defaulted.
const tul_effect_handler_t copy1_h = {"copy1", nullptr, 0, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, 0};

// Consumes one frame per call and passes on every other frame: its input is taken slowly and
// a call that consumes may produce nothing.
struct half_priv {
  uint64_t seen;
};
TLI_PLAIN_PRIV(half_priv);
int half_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
              size_t *osamp) {
  ++lg.calls;
  half_priv *p = static_cast<half_priv *>(effp->priv);
  unsigned ch = effp->in_signal.channels;
  size_t in = 0, out = 0;
  if (*isamp >= ch && (p->seen % 2 == 1 || *osamp >= ch)) {
    if (p->seen % 2 == 0) {
      std::copy(ibuf, ibuf + ch, obuf);
      out = ch;
    }
    in = ch;
    ++p->seen;
  }
  *isamp = in;
  *osamp = out;
  return TUL_SUCCESS;
}
const tul_effect_handler_t half_h = {"half", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                     half_flow, nullptr, nullptr, nullptr, sizeof(half_priv)};

// Takes nothing and gives nothing.
int stuck_flow(tul_effect_t *, const tul_sample_t *, tul_sample_t *, size_t *isamp, size_t *osamp) {
  ++lg.calls;
  *isamp = *osamp = 0;
  return TUL_SUCCESS;
}
const tul_effect_handler_t stuck_h = {"stuck", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                      stuck_flow, nullptr, nullptr, nullptr, 0};

// Per channel; instance 1 consumes only half of what it is offered, or (drain) instance f
// produces f + 1 samples.
int asym_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
              size_t *osamp) {
  ++lg.calls;
  size_t n = std::min(*isamp, *osamp);
  if (effp->flow_index == 1) n /= 2;
  std::copy(ibuf, ibuf + n, obuf);
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}
int asym_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  ++lg.calls;
  size_t n = std::min(*osamp, effp->flow_index + 1);
  std::fill(obuf, obuf + n, 5);
  *osamp = n;
  return TUL_SUCCESS;
}
const tul_effect_handler_t asym_h = {"asym", nullptr, 0, nullptr, nullptr,
                                     asym_flow, nullptr, nullptr, nullptr, 0};
const tul_effect_handler_t dasym_h = {"dasym", nullptr, 0, nullptr, nullptr,
                                      nullptr, asym_drain, nullptr, nullptr, 0};

// Multichannel but delivers one sample less than a frame.
int ragged_flow(tul_effect_t *, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
                size_t *osamp) {
  ++lg.calls;
  size_t n = std::min(*isamp, *osamp);
  if (n) --n;
  std::copy(ibuf, ibuf + n, obuf);
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}
const tul_effect_handler_t ragged_h = {"ragged", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr,
                                       nullptr, ragged_flow, nullptr, nullptr, nullptr, 0};

// Passes the first `frames` frames, then ends its input (as trim does).
struct head_priv {
  uint64_t frames, pos;
};
TLI_PLAIN_PRIV(head_priv);
int head_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
              size_t *osamp) {
  ++lg.calls;
  head_priv *p = static_cast<head_priv *>(effp->priv);
  unsigned ch = effp->in_signal.channels;
  uint64_t n = std::min<uint64_t>(std::min(*isamp, *osamp) / ch, p->frames - p->pos);
  std::copy(ibuf, ibuf + n * ch, obuf);
  p->pos += n;
  *isamp = *osamp = n * ch;
  return p->pos == p->frames ? TUL_EOF : TUL_SUCCESS;
}
const tul_effect_handler_t head_h = {"head", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                     head_flow, nullptr, nullptr, nullptr, sizeof(head_priv)};

// Copies, then drains `frames` frames of the value -1 in pieces of at most 3 frames.
struct tail_priv {
  uint64_t frames;
};
TLI_PLAIN_PRIV(tail_priv);
int tail_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  ++lg.calls;
  tail_priv *p = static_cast<tail_priv *>(effp->priv);
  unsigned ch = effp->out_signal.channels;
  uint64_t n = std::min<uint64_t>({*osamp / ch, p->frames, 3});
  std::fill(obuf, obuf + n * ch, -1);
  p->frames -= n;
  *osamp = n * ch;
  return TUL_SUCCESS;
}
const tul_effect_handler_t tail_h = {"tail", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                     nullptr, tail_drain, nullptr, nullptr, sizeof(tail_priv)};

// Would do nothing.
int noop_start(tul_effect_t *) { return TUL_EFFECT_NO_OP; }
void count_kill(tul_effect_t *) { ++lg.kills; }
const tul_effect_handler_t noop_h = {"noop", nullptr, 0, nullptr, noop_start,
                                     nullptr, nullptr, nullptr, count_kill, 16};

// Copies and counts one clipped sample per call.
int clip_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
              size_t *osamp) {
  ++lg.calls;
  ++effp->clips;
  return tli_flow_copy(effp, ibuf, obuf, isamp, osamp);
}
const tul_effect_handler_t clip_h = {"clip", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                     clip_flow, nullptr, nullptr, count_kill, 0};

// Wants at least `imin` pending input samples per flow.
struct imin_priv {
  size_t imin;
};
TLI_PLAIN_PRIV(imin_priv);
int imin_start(tul_effect_t *effp) {
  return tli_effect_set_imin(effp, static_cast<imin_priv *>(effp->priv)->imin);
}
int imin_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
              size_t *osamp) {
  ++lg.calls;
  lg.imin_offers.push_back(*isamp);
  // Take one frame less than offered while more than the minimum is pending, so the engine
  // has to keep the rest at the start of the buffer.
  unsigned ch = effp->in_signal.channels;
  size_t n = std::min(*isamp, *osamp);
  if (n > ch) n -= ch;
  std::copy(ibuf, ibuf + n, obuf);
  *isamp = *osamp = n;
  return TUL_SUCCESS;
}
const tul_effect_handler_t imin_h = {"imin", nullptr, TUL_EFFECT_MULTICHANNEL, nullptr, imin_start,
                                     imin_flow, nullptr, nullptr, nullptr, sizeof(imin_priv)};

// Changes rate and channels (the chain gives it what the end wants).
const tul_effect_handler_t resample_h = {
    "resample", nullptr,
    TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_CHANGES_RATE | TUL_EFFECT_CHANGES_CHANNELS, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, 0};

// Records its arguments.
std::vector<std::string> seen_args;
int args_getopts(tul_effect_t *, int argc, char *argv[]) {
  seen_args.assign(argv, argv + argc);
  return argc == 3 ? TUL_SUCCESS : TUL_EOF;
}
const tul_effect_handler_t args_h = {"args", "a b", 0, args_getopts, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 0};

// ---------------------------------------------------------------------------
// Fixture: a chain under construction

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    lg = Log{};
    tul_get_globals()->verbosity = 6;
  }
  void TearDown() override {
    if (chain) tul_delete_effects_chain(chain);
  }

  // Starts a chain with a source of `frames` frames of `channels` channels.
  void source(unsigned channels, uint64_t frames, uint64_t max_frames = 0, double rate = 48000) {
    chain = tul_create_effects_chain(nullptr, nullptr);
    signal = {rate, channels, 16, frames * channels, nullptr};
    tul_effect_t *effp = tul_create_effect(&src_h);
    *static_cast<src_priv *>(effp->priv) = {frames, 0, max_frames};
    ASSERT_EQ(tul_add_effect(chain, effp, &signal, &signal), TUL_SUCCESS);
    tli_free(effp);
  }

  template <typename Priv = char>
  int add(const tul_effect_handler_t &h, Priv priv = Priv(), const tul_signalinfo_t *out = nullptr) {
    tul_effect_t *effp = tul_create_effect(&h);
    if (h.priv_size) memcpy(effp->priv, &priv, std::min(sizeof priv, h.priv_size));
    tul_signalinfo_t want = out ? *out : signal;
    int r = tul_add_effect(chain, effp, &signal, &want);
    if (r != TUL_SUCCESS) tli_free(effp->priv);  // not taken by the chain
    tli_free(effp);
    return r;
  }

  // The test signal as the sink should receive it, with per-channel offsets.
  std::vector<tul_sample_t> expected(unsigned channels, uint64_t frames, bool offsets = false) {
    std::vector<tul_sample_t> v;
    for (uint64_t k = 0; k < frames; ++k)
      for (unsigned c = 0; c < channels; ++c)
        v.push_back(value(k, c) + (offsets ? static_cast<tul_sample_t>((c + 1) * 1000000) : 0));
    return v;
  }

  tultest::SavedGlobals saved;
  tultest::MessageCapture messages;
  tul_effects_chain_t *chain = nullptr;
  tul_signalinfo_t signal{};
};

// ---------------------------------------------------------------------------
// Registry and instances

TEST_F(Engine, RegistryFindsLibraryEffectsIgnoringCase) {
  const tul_effect_fn_t *fns = tul_get_effect_fns();
  size_t n = 0;
  while (fns[n]) ++n;
  EXPECT_GE(n, 2u);
  const tul_effect_handler_t *in = tul_find_effect("INPUT");
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(in->name, "input");
  EXPECT_EQ(in->flags, 1048u);
  const tul_effect_handler_t *out = tul_find_effect("output");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->flags, 1040u);
  EXPECT_EQ(tul_find_effect("nosuch"), nullptr);
  EXPECT_EQ(tul_find_effect(""), nullptr);
}

TEST_F(Engine, CreateFillsDefaultsAndZeroesState) {
  tul_effect_t *effp = tul_create_effect(&copy1_h);
  EXPECT_EQ(effp->globals, tul_get_effects_globals());
  EXPECT_EQ(effp->handler.flow, &tli_flow_copy);
  ASSERT_NE(effp->handler.getopts, nullptr);
  ASSERT_NE(effp->handler.start, nullptr);
  ASSERT_NE(effp->handler.drain, nullptr);
  EXPECT_EQ(effp->handler.start(effp), TUL_SUCCESS);
  EXPECT_EQ(effp->handler.stop(effp), TUL_SUCCESS);
  effp->handler.kill(effp);
  size_t produced = 99;
  EXPECT_EQ(effp->handler.drain(effp, nullptr, &produced), TUL_EOF);
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(effp->out_buffer, nullptr);

  // The default getopts takes no arguments.
  EXPECT_EQ(tul_effect_options(effp, 0, nullptr), TUL_SUCCESS);
  char arg[] = "x";
  char *argv[] = {arg};
  EXPECT_EQ(tul_effect_options(effp, 1, argv), TUL_EOF);
  EXPECT_TRUE(messages.has(1, "copy1", "this effect takes no parameters"));
  tli_free(effp->priv);
  tli_free(effp);

  tul_effect_t *big = tul_create_effect(&src_h);
  const src_priv zero{};
  EXPECT_EQ(memcmp(big->priv, &zero, sizeof zero), 0);
  tli_free(big->priv);
  tli_free(big);
}

TEST_F(Engine, OptionsPutTheNameFirst) {
  tul_effect_t *effp = tul_create_effect(&args_h);
  char a[] = "1", b[] = "two";
  char *argv[] = {a, b};
  EXPECT_EQ(tul_effect_options(effp, 2, argv), TUL_SUCCESS);
  EXPECT_EQ(seen_args, (std::vector<std::string>{"args", "1", "two"}));
  EXPECT_EQ(tul_effect_options(effp, 1, argv), TUL_EOF);
  tli_free(effp->priv);
  tli_free(effp);
}

// ---------------------------------------------------------------------------
// Adding effects

TEST_F(Engine, NoOpEffectIsLeftOutAndSignalUnchanged) {
  source(2, 10);
  tul_signalinfo_t before = signal;
  tul_effect_t *effp = tul_create_effect(&noop_h);
  EXPECT_EQ(tul_add_effect(chain, effp, &signal, &signal), TUL_SUCCESS);
  EXPECT_EQ(effp->priv, nullptr);
  EXPECT_EQ(lg.kills, 1);
  tli_free(effp);
  EXPECT_EQ(chain->count, 1u);
  EXPECT_EQ(memcmp(&before, &signal, sizeof signal), 0);
  EXPECT_TRUE(messages.has(3, "noop", "has no effect in this configuration"));
}

// A record deleted before it was ever added: getopts' allocations go through kill and the
// private area is released (the sanitizer build's leak check sees it otherwise).
TEST_F(Engine, DeletingAnEffectNeverAddedReleasesItsPrivateArea) {
  tul_effect_t *effp = tul_create_effect(&noop_h);
  ASSERT_NE(effp->priv, nullptr);
  tul_delete_effect(effp);
  EXPECT_EQ(lg.kills, 1);
  const tul_effect_handler_t *vol = tul_find_effect("vol");
  ASSERT_NE(vol, nullptr);
  effp = tul_create_effect(vol);
  char a[] = "0.5";
  char *argv[] = {a};
  ASSERT_EQ(tul_effect_options(effp, 1, argv), TUL_SUCCESS);
  tul_delete_effect(effp);
}

TEST_F(Engine, PerChannelInstancesStartFromTheTemplate) {
  source(3, 10);
  double mult = 0.5;
  signal.mult = &mult;
  tul_signalinfo_t want = signal;
  want.mult = nullptr;
  ASSERT_EQ(add(chan_h, chan_priv{}, &want), TUL_SUCCESS);
  ASSERT_EQ(chain->count, 2u);
  tul_effect_t *e = chain->table[1];
  EXPECT_EQ(e->flow_count, 3u);
  for (size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(e[f].flow_index, f);
    EXPECT_EQ(e[f].flow_count, 3u);
  }
  EXPECT_NE(e[1].priv, e[0].priv);
  EXPECT_EQ(lg.started, (std::vector<size_t>{0, 1, 2}));
  // Only the first instance may change the headroom factor.
  EXPECT_EQ(lg.start_mult, (std::vector<const double *>{&mult, nullptr, nullptr}));
  EXPECT_TRUE(messages.has(4, "chan", "mult=0.5"));
  EXPECT_EQ(signal.mult, nullptr);  // handles gain: the factor is not passed on
  EXPECT_EQ(signal.precision, 32u);
}

TEST_F(Engine, StartThatCollapsesInstancesGetsOne) {
  source(2, 100);
  chan_priv p{};
  p.collapse = true;
  ASSERT_EQ(add(chan_h, p), TUL_SUCCESS);
  add(sink_h);
  EXPECT_EQ(chain->table[1]->flow_count, 1u);
  EXPECT_EQ(lg.started.size(), 1u);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_EQ(lg.received, expected(2, 100));
}

TEST_F(Engine, FailingLaterInstanceReleasesWhatStarted) {
  source(3, 10);
  chan_priv p{};
  p.fail_index = 3;  // the third instance fails
  tul_effect_t *effp = tul_create_effect(&chan_h);
  memcpy(effp->priv, &p, sizeof p);
  EXPECT_EQ(tul_add_effect(chain, effp, &signal, &signal), TUL_EOF);
  EXPECT_EQ(chain->count, 1u);
  EXPECT_EQ(lg.started, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(lg.stopped, (std::vector<size_t>{0, 1}));
  // The caller keeps its record and private area, as after a failing first start.
  EXPECT_EQ(static_cast<chan_priv *>(effp->priv)->scratch, nullptr);
  tli_free(effp->priv);
  tli_free(effp);
}

TEST_F(Engine, DerivedLengthStaysInWholeFrames) {
  struct Case {
    unsigned in_ch;
    double in_rate;
    uint64_t in_len;
    unsigned out_ch;
    double out_rate;
    uint64_t out_len;
  } cases[] = {
      {2, 44100, 6, 2, 22050, 4},        // 3 frames -> 1.5 + 0.5 -> 2 frames
      {2, 44100, 88202, 2, 48000, 96002},
      {1, 8000, 8001, 2, 16000, 32004},  // channels first, then rate, in frames
      {2, 48000, 7, 1, 48000, 3},        // a partial input frame is dropped
      {2, 48000, TUL_UNKNOWN_LEN, 1, 96000, TUL_UNKNOWN_LEN},
  };
  for (const Case &c : cases) {
    chain = tul_create_effects_chain(nullptr, nullptr);
    signal = {c.in_rate, c.in_ch, 16, c.in_len, nullptr};
    tul_signalinfo_t out = {c.out_rate, c.out_ch, 0, 0, nullptr};
    ASSERT_EQ(add(resample_h, char(), &out), TUL_SUCCESS);
    EXPECT_EQ(signal.length, c.out_len) << c.in_len << " -> " << c.out_rate;
    EXPECT_EQ(signal.channels, c.out_ch);
    EXPECT_EQ(signal.rate, c.out_rate);
    tul_delete_effects_chain(chain);
    chain = nullptr;
  }
}

TEST_F(Engine, OutputSignalTakesOnlyWhatTheEffectMayChange) {
  source(2, 10);
  tul_signalinfo_t want = {96000, 6, 24, 0, nullptr};
  ASSERT_EQ(add(copy_h, char(), &want), TUL_SUCCESS);
  EXPECT_EQ(signal.rate, 48000);
  EXPECT_EQ(signal.channels, 2u);
  EXPECT_EQ(signal.precision, 32u);
  EXPECT_EQ(signal.length, 20u);
  const tul_effect_handler_t keeps = {"keeps", nullptr, TUL_EFFECT_KEEPS_VALUES, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, 0};
  signal.precision = 16;
  ASSERT_EQ(add(keeps, char(), &want), TUL_SUCCESS);
  EXPECT_EQ(signal.precision, 16u);
}

TEST_F(Engine, TableGrowsByEight) {
  source(1, 1);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(add(copy_h), TUL_SUCCESS);
  EXPECT_EQ(chain->count, 10u);
  EXPECT_EQ(chain->capacity, 16u);
  EXPECT_TRUE(messages.has(5, "effects", "tul_add_effect: extending effects table, new size = 16"));
}

// ---------------------------------------------------------------------------
// Running chains

TEST_F(Engine, SourceToSinkCopiesEverything) {
  source(2, 10000);
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_EQ(lg.received, expected(2, 10000));
  EXPECT_EQ(tul_effects_clips(chain), 0u);
  // The source was offered whole buffers.
  EXPECT_EQ(lg.drain_offers.front(), 8192u);
}

TEST_F(Engine, PerChannelEffectsSplitAndInterleave) {
  struct Case {
    const char *name;
    unsigned channels;
    size_t bufsiz;
    std::vector<const tul_effect_handler_t *> middle;
  } cases[] = {
      {"chan then copy", 2, 8192, {&chan_h, &copy_h}},
      {"chan alone", 2, 8192, {&chan_h}},
      {"chan then per-channel copy", 3, 100, {&chan_h, &copy1_h}},
      {"copy then chan", 3, 100, {&copy_h, &chan_h, &copy_h}},
      {"ragged buffer", 5, 37, {&copy1_h, &chan_h, &copy_h, &copy1_h}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lg = Log{};
    tul_get_globals()->bufsiz = c.bufsiz;
    source(c.channels, 5000, 0);
    for (const tul_effect_handler_t *h : c.middle) ASSERT_EQ(add(*h, chan_priv{}), TUL_SUCCESS);
    add(sink_h);
    EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
    EXPECT_EQ(lg.received, expected(c.channels, 5000, true));
    // Each instance sees at most its segment of the buffer.
    size_t most = *std::max_element(lg.chan_offers.begin(), lg.chan_offers.end());
    EXPECT_EQ(most, c.bufsiz / c.channels);
    EXPECT_EQ(chain->interleave_buffer, nullptr);
    tul_delete_effects_chain(chain);
    chain = nullptr;
    // Every instance was stopped once.
    EXPECT_EQ(lg.stopped.size(), c.channels);
  }
}

TEST_F(Engine, DrainWithoutRoomIsNotTheEndOfTheSource) {
  // The middle effect takes one frame at a time and often produces nothing, so the source is
  // drained again while its buffer is full (bufsiz 9) or holds less than a frame of room (10).
  for (size_t bufsiz : {9u, 10u, 11u}) {
    SCOPED_TRACE(bufsiz);
    lg = Log{};
    tul_get_globals()->bufsiz = bufsiz;
    source(3, 50);
    add(half_h);
    add(sink_h);
    EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
    std::vector<tul_sample_t> want;
    for (uint64_t k = 0; k < 50; k += 2)
      for (unsigned c = 0; c < 3; ++c) want.push_back(value(k, c));
    EXPECT_EQ(lg.received, want);
    // The source is only offered whole frames.
    for (size_t offer : lg.drain_offers) EXPECT_EQ(offer % 3, 0u);
    tul_delete_effects_chain(chain);
    chain = nullptr;
  }
}

TEST_F(Engine, ChainThatTakesNothingStillEnds) {
  tul_get_globals()->bufsiz = 12;
  source(2, 100);
  add(stuck_h);
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_TRUE(lg.received.empty());
}

TEST_F(Engine, BufferSmallerThanAFrameIsRefused) {
  source(3, 10);
  add(sink_h);
  tul_get_globals()->bufsiz = 2;
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_EOF);
  EXPECT_TRUE(messages.has(1, "src", "buffer size 2 is smaller than one frame (3 samples)"));
  EXPECT_EQ(lg.calls, 0);
  tul_get_globals()->bufsiz = 3;
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_EQ(lg.received, expected(3, 10));
}

TEST_F(Engine, PartialSourceDrainsAndSmallPieces) {
  // A source giving 7 frames per drain into a one-frame-at-a-time consumer keeps order.
  tul_get_globals()->bufsiz = 64;
  source(2, 1000, 7);
  add(imin_h, imin_priv{0});
  add(copy_h);
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_EQ(lg.received, expected(2, 1000));
}

TEST_F(Engine, MinimumInputIsHonouredAndChecked) {
  tul_get_globals()->bufsiz = 64;
  source(2, 1000, 3);
  ASSERT_EQ(add(imin_h, imin_priv{20}), TUL_SUCCESS);
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  // Everything arrives except what stays below the minimum at the end.
  std::vector<tul_sample_t> want = expected(2, 1000);
  ASSERT_LE(lg.received.size(), want.size());
  EXPECT_GT(lg.received.size(), want.size() - 20);
  EXPECT_TRUE(std::equal(lg.received.begin(), lg.received.end(), want.begin()));
  for (size_t offer : lg.imin_offers) EXPECT_GE(offer, 20u);

  lg = Log{};
  EXPECT_EQ(add(imin_h, imin_priv{65}), TUL_EOF);
  EXPECT_TRUE(messages.has(1, "imin", "tul_bufsiz not big enough"));
}

TEST_F(Engine, EffectEndingItsInputEndsTheRunButDrainsTheRest) {
  source(2, 1000);
  add(tail_h, tail_priv{10});
  add(head_h, head_priv{300, 0});
  add(tail_h, tail_priv{4});
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_EOF);
  std::vector<tul_sample_t> want = expected(2, 300);
  want.insert(want.end(), 8, -1);  // the tail after head; the first tail is cut off
  EXPECT_EQ(lg.received, want);
}

TEST_F(Engine, MiddleEffectsAreDrainedAfterTheSource) {
  source(2, 50);
  add(tail_h, tail_priv{10});
  add(tail_h, tail_priv{4});
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  std::vector<tul_sample_t> want = expected(2, 50);
  want.insert(want.end(), 28, -1);
  EXPECT_EQ(lg.received, want);
}

TEST_F(Engine, AsymmetricInstancesFailAndAreDrained) {
  source(2, 100);
  add(asym_h);
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_EOF);
  EXPECT_TRUE(messages.has(1, "asym", "flowed asymmetrically!"));
  tul_delete_effects_chain(chain);

  messages.clear();
  lg = Log{};
  source(2, 100);
  add(dasym_h);
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_TRUE(messages.has(1, "dasym", "drained asymmetrically!"));
  // The instance that gave less is padded with silence, not stale buffer contents.
  ASSERT_EQ(lg.received.size(), 204u);
  EXPECT_EQ(std::vector<tul_sample_t>(lg.received.end() - 4, lg.received.end()),
            (std::vector<tul_sample_t>{5, 5, 0, 5}));
  tul_delete_effects_chain(chain);

  messages.clear();
  lg = Log{};
  source(2, 100);
  add(ragged_h);
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_EOF);
  EXPECT_TRUE(messages.has(1, "ragged", "multi-channel effect flowed asymmetrically!"));
  // No partial frame reaches the next effect.
  EXPECT_EQ(lg.received.size() % 2, 0u);
}

int stop_at_once(bool, void *data) {
  ++*static_cast<int *>(data);
  return 1;
}

TEST_F(Engine, CallbackStopsTheRunAndPendingOutputSurvives) {
  source(2, 5000);
  add(copy_h);
  add(sink_h);
  int calls = 0;
  EXPECT_EQ(tul_flow_effects(chain, stop_at_once, &calls), TUL_EOF);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lg.calls, 1);  // only the first step ran
  // A second run continues where the first stopped; nothing is lost or repeated.
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_EQ(lg.received, expected(2, 5000));
}

struct StopAfter {
  int steps;
};
int stop_after(bool, void *data) { return --static_cast<StopAfter *>(data)->steps <= 0; }

TEST_F(Engine, PendingOutputTravelsWithPopAndPush) {
  // Stop once the source has filled its buffer, swap the sink, and run again: the pending
  // samples (split for a per-channel effect during the run) arrive at the new sink.
  source(2, 3000);
  add(chan_h, chan_priv{});
  add(sink_h);
  StopAfter s{3};  // sink, chan, then the source's first drain
  EXPECT_EQ(tul_flow_effects(chain, stop_after, &s), TUL_EOF);
  EXPECT_TRUE(lg.received.empty());
  // Between runs the pending output is interleaved again.
  tul_effect_t *src = chain->table[0];
  ASSERT_EQ(src->out_end - src->out_start, 6000u);
  std::vector<tul_sample_t> pending(src->out_buffer + src->out_start, src->out_buffer + src->out_end);
  EXPECT_EQ(pending, expected(2, 3000));
  tul_effect_t *sink = tul_pop_effect_last(chain);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(chain->count, 2u);
  tul_push_effect_last(chain, sink);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_EQ(lg.received, expected(2, 3000, true));

  tul_delete_effect_last(chain);
  EXPECT_EQ(chain->count, 2u);
  tul_delete_effects(chain);
  EXPECT_EQ(chain->count, 0u);
  EXPECT_EQ(tul_pop_effect_last(chain), nullptr);
  tul_delete_effect_last(chain);  // nothing to do
}

TEST_F(Engine, ShrunkBufferDropsPendingOutput) {
  source(1, 20000);
  add(copy_h);
  add(sink_h);
  StopAfter s{3};  // sink, copy, then the source's first drain
  EXPECT_EQ(tul_flow_effects(chain, stop_after, &s), TUL_EOF);
  EXPECT_EQ(chain->table[0]->out_end, 8192u);
  tul_get_globals()->bufsiz = 4096;
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  EXPECT_TRUE(messages.has(2, "src", "buffer size insufficient; buffered samples were dropped"));
  ASSERT_EQ(lg.received.size(), 20000u - 8192u);
  EXPECT_EQ(lg.received.front(), value(8192, 0));
}

TEST_F(Engine, ClipsAreCountedAndReportedOnDelete) {
  source(1, 100, 10);
  add(clip_h);
  add(sink_h);
  EXPECT_EQ(tul_flow_effects(chain, nullptr, nullptr), TUL_SUCCESS);
  uint64_t clips = tul_effects_clips(chain);
  EXPECT_GE(clips, 10u);
  EXPECT_EQ(tul_stop_effect(chain->table[1]), clips);
  tul_delete_effects(chain);
  char text[100];
  snprintf(text, sizeof text, "clip clipped %llu samples; decrease volume?",
           static_cast<unsigned long long>(clips));
  EXPECT_TRUE(messages.has(2, "clip", text));
  EXPECT_EQ(lg.kills, 1);
}

TEST_F(Engine, DeleteReportsDroppedOutput) {
  source(2, 5000);
  add(sink_h);
  StopAfter s{2};  // sink, then the source's first drain
  tul_flow_effects(chain, stop_after, &s);
  tul_delete_effects(chain);
  EXPECT_TRUE(messages.has(4, "src", "output buffer still held 4096 samples; dropped."));
}

TEST_F(Engine, LibraryEffectsTakeOnlyAStreamOfTheirMode) {
  tul_format_t reading{}, writing{};
  reading.mode = 'r';
  writing.mode = 'w';
  struct Case {
    const char *effect;
    tul_format_t *stream;
    int argc;
    int result;
  } cases[] = {
      {"input", &reading, 1, TUL_SUCCESS}, {"input", &writing, 1, TUL_EOF},
      {"input", &reading, 0, TUL_EOF},     {"input", &reading, 2, TUL_EOF},
      {"output", &writing, 1, TUL_SUCCESS}, {"output", &reading, 1, TUL_EOF},
      {"output", &writing, 2, TUL_EOF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.effect) + " argc " + std::to_string(c.argc));
    tul_effect_t *effp = tul_create_effect(tul_find_effect(c.effect));
    char *argv[] = {reinterpret_cast<char *>(c.stream), reinterpret_cast<char *>(c.stream)};
    EXPECT_EQ(tul_effect_options(effp, c.argc, argv), c.result);
    if (c.result == TUL_SUCCESS) {
      EXPECT_EQ(*static_cast<tul_format_t **>(effp->priv), c.stream);
    }
    tli_free(effp->priv);
    tli_free(effp);
  }
}

// Runs input -> [middle] -> output over two streams.
int run_streams(tul_format_t *in, tul_format_t *out, const tul_effect_handler_t *middle) {
  tul_effects_chain_t *chain = tul_create_effects_chain(&in->encoding, &out->encoding);
  tul_signalinfo_t signal = in->signal;
  auto add = [&](const tul_effect_handler_t *h, tul_format_t *stream) {
    tul_effect_t *effp = tul_create_effect(h);
    char *argv[] = {reinterpret_cast<char *>(stream)};
    if (stream) {
      EXPECT_EQ(tul_effect_options(effp, 1, argv), TUL_SUCCESS);
    }
    EXPECT_EQ(tul_add_effect(chain, effp, &signal, &out->signal), TUL_SUCCESS);
    tli_free(effp);
  };
  add(tul_find_effect("input"), in);
  if (middle) add(middle, nullptr);
  add(tul_find_effect("output"), out);
  int r = tul_flow_effects(chain, nullptr, nullptr);
  tul_delete_effects_chain(chain);
  return r;
}

TEST_F(Engine, InputAndOutputEffectsCopyStreams) {
  // 3 channels of 32-bit samples, more than one buffer, through a per-channel effect.
  std::string dir = ::testing::TempDir();
  std::string in_path = dir + "effects_test_in.s4", out_path = dir + "effects_test_out.s4";
  std::vector<int32_t> samples(3 * 7001);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>(i * 2654435761u);
  FILE *f = fopen(in_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(samples.data(), sizeof(int32_t), samples.size(), f);
  fclose(f);

  tul_signalinfo_t sig = {8000, 3, 32, 0, nullptr};
  tul_encodinginfo_t enc;
  tul_init_encodinginfo(&enc);
  enc.encoding = TUL_ENCODING_SIGNED;
  enc.bits_per_sample = 32;
  tul_format_t *in = tul_open_read(in_path.c_str(), &sig, &enc, "s4");
  ASSERT_NE(in, nullptr);
  tul_format_t *out = tul_open_write(out_path.c_str(), &in->signal, &in->encoding, "s4", nullptr,
                                     nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(run_streams(in, out, &copy1_h), TUL_SUCCESS);
  EXPECT_EQ(tul_close(in), TUL_SUCCESS);
  EXPECT_EQ(tul_close(out), TUL_SUCCESS);

  std::vector<int32_t> back(samples.size() + 1);
  f = fopen(out_path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fread(back.data(), sizeof(int32_t), back.size(), f), samples.size());
  fclose(f);
  back.pop_back();
  EXPECT_EQ(back, samples);

  // A write that fails ends the run and names the file.
  in = tul_open_read(in_path.c_str(), &sig, &enc, "s4");
  ASSERT_NE(in, nullptr);
  out = tul_open_write("/dev/full", &in->signal, &in->encoding, "s4", nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  messages.clear();
  EXPECT_EQ(run_streams(in, out, nullptr), TUL_EOF);
  bool named = false;
  for (const tultest::Message &m : messages)
    named |= m.level == 1 && m.module == "output" && m.text.rfind("/dev/full: ", 0) == 0;
  EXPECT_TRUE(named);
  tul_close(in);
  tul_close(out);
  remove(in_path.c_str());
  remove(out_path.c_str());
}

}  // namespace
