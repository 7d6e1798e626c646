// compand: a compressor/expander. Level followers with separate attack and decay times track
// the input (one follower for all channels, driven by the loudest, or one per channel); the
// transfer function turns the followed level into a gain; the gain is applied to the signal,
// or to a copy delayed by the look-ahead time so that gain changes come before the sounds that
// cause them.
#define TUL_MODULE "compand"
#include "compand_transfer.h"

#include <algorithm>
#include <cstdio>

namespace {

// The look-ahead ring is capped at 2^26 samples (256 MiB).
constexpr double kMaxDelaySamples = 67108864;

struct priv_t {
  compandt_curve_t transfer_fn;
  compandt_follower_t *channels;  // one per attack/decay pair
  unsigned expected_channels;     // number of pairs
  double delay;                   // seconds of look-ahead
  tul_sample_t *delay_buf;
  size_t delay_size;  // samples, whole frames
  size_t delay_index, delay_count;
  bool delay_full;  // filled once; delay_index is the oldest sample
};
TLI_PLAIN_PRIV(priv_t);

// "%lf %c" to exactly one item that is a number.
bool scan_number(const char *text, double *v) {
  char dummy;
  return sscanf(text, "%lf %c", v, &dummy) == 1 && !std::isnan(*v);
}

void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_compandt_kill(&p->transfer_fn);
  tli_free(p->channels);
  p->channels = nullptr;
}

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  --argc, ++argv;
  if (argc < 2 || argc > 5) return tli_usage(effp);
  kill(effp);  // options given again replace the earlier ones

  const std::vector<std::string> times = tli_compandt_items(argv[0]);
  if (times.size() % 2) {
    tli_effect_fail(effp, "there must be an even number of attack/decay parameters");
    return TUL_EOF;
  }
  p->expected_channels = (unsigned)(times.size() / 2);
  p->channels = static_cast<compandt_follower_t *>(
      tli_calloc(p->expected_channels, sizeof *p->channels));
  for (size_t i = 0; i < times.size(); ++i) {
    double t;
    if (!scan_number(times[i].c_str(), &t)) {
      tli_effect_fail(effp, "syntax error trying to read attack/decay time");
      return TUL_EOF;
    }
    if (t < 0) {
      tli_effect_fail(effp, "attack & decay times can't be less than 0 seconds");
      return TUL_EOF;
    }
    compandt_follower_t &f = p->channels[i / 2];
    (i % 2 ? f.decay_time : f.attack_time) = t;
  }

  if (!tli_compandt_parse(effp, &p->transfer_fn, argv[1], argc > 2 ? argv[2] : nullptr))
    return TUL_EOF;

  double initial_dB = 0;
  if (argc > 3) {
    if (!scan_number(argv[3], &initial_dB)) {
      tli_effect_fail(effp, "syntax error trying to read initial volume");
      return TUL_EOF;
    }
    if (initial_dB > 0) {
      tli_effect_fail(effp, "initial volume is relative to maximum volume so can't exceed 0dB");
      return TUL_EOF;
    }
  }
  for (unsigned i = 0; i < p->expected_channels; ++i)
    p->channels[i].initial_volume = std::pow(10, initial_dB / 20);

  p->delay = 0;
  if (argc > 4) {
    if (!scan_number(argv[4], &p->delay)) {
      tli_effect_fail(effp, "syntax error trying to read delay value");
      return TUL_EOF;
    }
    if (p->delay < 0) {
      tli_effect_fail(effp, "delay can't be less than 0 seconds");
      return TUL_EOF;
    }
  }
  return TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const double rate = effp->in_signal.rate;
  tli_effect_debug(effp, "%i input channel(s) expected: actually %i", (int)p->expected_channels,
                   (int)channels);
  if (!tli_compandt_check_pairs(effp, p->expected_channels, channels)) return TUL_EOF;
  for (unsigned i = 0; i < p->expected_channels; ++i)
    tli_effect_debug(effp, "Channel %i: attack = %g decay = %g", (int)i, p->channels[i].attack_time,
                     p->channels[i].decay_time);
  const tul_plot_t plot = effp->globals ? effp->globals->plot : tul_plot_off;
  if (!tli_compandt_show(effp, &p->transfer_fn, plot)) return TUL_EOF;

  tli_compandt_prepare(p->channels, p->expected_channels, rate);

  // The ring holds whole frames, so that every sample leaves it in its own channel.
  const double frames = std::floor(p->delay * rate);
  if (!(frames * channels <= kMaxDelaySamples)) {
    tli_effect_fail(effp, "look-ahead delay of %g seconds is too long: at most %g seconds here",
                    p->delay, std::floor(kMaxDelaySamples / channels) / rate);
    return TUL_EOF;
  }
  p->delay_size = (size_t)frames * channels;
  p->delay_buf = p->delay_size
                     ? static_cast<tul_sample_t *>(tli_calloc(p->delay_size, sizeof *p->delay_buf))
                     : nullptr;
  p->delay_index = p->delay_count = 0;
  p->delay_full = false;
  return TUL_SUCCESS;
}

// The gain of channel c from its follower.
inline double channel_gain(const priv_t *p, unsigned c) {
  return tli_compandt_gain(&p->transfer_fn, p->channels[p->expected_channels == 1 ? 0 : c].volume);
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  const size_t in_frames = *isamp / channels, out_frames = *osamp / channels;
  uint64_t clips = 0;
  if (!p->delay_size) {
    const size_t n = in_frames < out_frames ? in_frames : out_frames;
    tli_compandt_apply(&p->transfer_fn, p->channels, p->expected_channels, channels, ibuf, obuf, n,
                       2147483648.0, &clips);
    effp->clips += clips;
    *isamp = *osamp = n * channels;
    return TUL_SUCCESS;
  }

  size_t done_in = 0, done_out = 0;
  tul_sample_t *ring = p->delay_buf;
  size_t index = p->delay_index;
  // The levels of a stretch of frames first, then their gains together, then the ring.
  constexpr size_t kLevels = 512;
  double gains[kLevels];
  const unsigned per_frame = p->expected_channels == 1 ? 1 : channels;
  const size_t stretch = per_frame <= kLevels ? kLevels / per_frame : 0;
  while (done_in < in_frames && done_out < out_frames) {
    const tul_sample_t *frame = ibuf + done_in * channels;
    // Frames that only fill the ring need no gain, but their levels are followed all the same.
    const size_t filling = (p->delay_size - p->delay_count) / channels;
    size_t m = std::min(in_frames - done_in, out_frames - done_out + filling);
    const double *g = nullptr;
    if (stretch) {
      m = std::min(m, stretch);
      tli_compandt_follow(p->channels, p->expected_channels, channels, frame, m,
                          1 / 2147483648.0, gains);
      tli_compandt_gains(&p->transfer_fn, gains, m * per_frame);
      g = gains;
    } else {  // so many channels that a frame's levels do not fit: one frame at a time
      m = 1;
      tli_compandt_detect(p->channels, p->expected_channels, frame, channels, 1 / 2147483648.0);
    }
    for (size_t k = 0; k < m; ++k, ++done_in, frame += channels) {
      if (p->delay_count < p->delay_size) {  // filling: the sample is only stored
        for (unsigned c = 0; c < channels; ++c) ring[index++] = frame[c];
        p->delay_count += channels;
      } else {
        tul_sample_t *out = obuf + done_out * channels;
        for (unsigned c = 0; c < channels; ++c) {
          const double gain = g ? g[k * per_frame + (per_frame == 1 ? 0 : c)] : channel_gain(p, c);
          out[c] = tli_compandt_scale(ring[index + c], gain, clips);
          ring[index + c] = frame[c];
        }
        index += channels;
        ++done_out;
      }
      if (index == p->delay_size) index = 0;
    }
  }
  if (p->delay_count == p->delay_size) p->delay_full = true;
  p->delay_index = index;
  effp->clips += clips;
  *isamp = done_in * channels;
  *osamp = done_out * channels;
  return TUL_SUCCESS;
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
  if (!p->delay_full) {  // a ring never filled holds its samples from the start on
    p->delay_index = 0;
    p->delay_full = true;
  }
  uint64_t clips = 0;
  size_t done = 0;
  while (done + channels <= *osamp && p->delay_count) {
    for (unsigned c = 0; c < channels; ++c)
      obuf[done++] = tli_compandt_scale(p->delay_buf[p->delay_index + c], channel_gain(p, c), clips);
    p->delay_index += channels;
    if (p->delay_index == p->delay_size) p->delay_index = 0;
    p->delay_count -= channels;
  }
  effp->clips += clips;
  *osamp = done;
  return p->delay_count ? TUL_SUCCESS : TUL_EOF;
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->delay_buf);
  p->delay_buf = nullptr;
  return TUL_SUCCESS;
}

}  // namespace

const tul_effect_handler_t *tli_compand_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "compand",
      .usage = "attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
               "[gain [initial-volume-dB [delay]]]\n"
               "\twhere {} means optional and repeatable and [] means optional.\n"
               "\tdB values are floating point or -inf'; times are in seconds.",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_HANDLES_GAIN | TUL_EFFECT_PLOTS,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
