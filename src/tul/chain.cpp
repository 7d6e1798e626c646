// Assembling the effects chain for each run: the user's effects, the signal the combiner
// delivers, the output's signal and encoding, opening (and numbering) the output, the effects
// inserted automatically (rate, channels, gain, dither) and seeking to the start of a trim.
#define TUL_MODULE "tul"
#include "tul_i.h"
#include "tul_fe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// trim's seek hooks live with the trim effect; the references are weak so that the program
// links (and simply reads and discards) while that effect is not built in.
uint64_t tul_trim_get_start(tul_effect_t *effp) __attribute__((weak));
void tul_trim_clear_start(tul_effect_t *effp) __attribute__((weak));
bool tul_gain_wants_peaks(const tul_effect_t *effp) __attribute__((weak));
void tul_gain_set_peaks(tul_effect_t *effp, tul_sample_t min, tul_sample_t max) __attribute__((weak));

namespace {

// The output file this run created or truncated, so that a failed run removes only that file.
struct made_output_t {
  char *path;
  dev_t dev;
  ino_t ino;
};
made_output_t made_output;

uint64_t output_samples_at_open;  // output_samples when the current output was opened

tul_signalinfo_t chain_signal;
int guard_state;
const char *auto_rate_arg;

void forget_made_output(void) {
  free(made_output.path);
  made_output.path = nullptr;
}

// ---------------------------------------------------------------------------
// Adding effects

int add_effect(tul_effect_t *effp, tul_signalinfo_t *in, const tul_signalinfo_t *out, int *guard);

// Creates, configures and adds one of the effects the front end inserts on its own. A missing
// `rate' or `channels' cannot be done without; a missing `gain' or `dither' only costs quality.
void auto_effect(const char *name, int argc, char *argv[], tul_signalinfo_t *in, int *guard) {
  const tul_effect_handler_t *h = tul_find_effect(name);
  if (!h) {
    if (strcmp(name, "rate") == 0 || strcmp(name, "channels") == 0) {
      tli_fail("the `%s' effect is needed but not available", name);
      exit(2);
    }
    tli_report("the `%s' effect is not available; going on without it", name);
    return;
  }
  tul_effect_t *effp = tul_create_effect(h);
  if (tul_effect_options(effp, argc, argv) != TUL_SUCCESS) {
    release_created_effect(effp);
    exit(1);
  }
  if (add_effect(effp, in, &ofile()->stream->signal, guard) != TUL_SUCCESS) {
    release_created_effect(effp);
    exit(2);
  }
  free(effp);
}

bool chain_has_dop(void) {
  for (size_t i = 0; i < effects_chain->count; ++i) {
    const char *name = effects_chain->table[i]->handler.name;
    if (name && strcmp(name, "dop") == 0) return true;
  }
  return false;
}

int add_effect(tul_effect_t *effp, tul_signalinfo_t *in, const tul_signalinfo_t *out, int *guard) {
  unsigned flags = effp->handler.flags;
  int no_guard = -1;
  // `dop' words carry marker bytes that only an effect passing values unchanged leaves intact.
  if (!(flags & TUL_EFFECT_KEEPS_VALUES) && chain_has_dop()) {
    const char *name = effp->handler.name;
    if (strcmp(name, "dither") == 0)
      tli_fail("`dither' cannot follow `dop' (it would corrupt the DoP markers): give the output "
               "24 bits or more (-b 24)");
    else
      tli_fail("`%s' cannot follow `dop' (it would corrupt the DoP markers)", name);
    return TUL_EOF;
  }
  if (*guard == 0 && !(flags & TUL_EFFECT_HANDLES_GAIN)) {
    char arg[] = "-h";
    char *argv[] = {arg};
    auto_effect("gain", 1, argv, in, &no_guard);
    *guard = 1;
  } else if (*guard == 1 && (flags & TUL_EFFECT_HANDLES_GAIN)) {
    // Reclaim the headroom, unless nothing used it: then `gain -r' would refuse to start.
    if (in->mult && *in->mult < 1) {
      char arg[] = "-r";
      char *argv[] = {arg};
      auto_effect("gain", 1, argv, in, &no_guard);
    }
    *guard = 0;
  } else if (*guard == 2 && !(flags & TUL_EFFECT_KEEPS_VALUES)) {
    tli_warn("%s: effects that modify audio should not follow dither", effp->handler.name);
  }
  return tul_add_effect(effects_chain, effp, in, out);
}

void auto_rate(void) {
  char *argv[1];
  int argc = 0;
  if (auto_rate_arg) argv[argc++] = const_cast<char *>(auto_rate_arg);
  auto_effect("rate", argc, argv, &chain_signal, &guard_state);
}

bool is_dither(const tul_effect_t *effp) {
  return effp->handler.name && strcmp(effp->handler.name, "dither") == 0;
}

// The smallest double that no 64-bit position can hold.
constexpr double kBeyondPositions = 18446744073709551616.0;

// A sample position of a loop or cue at the output's rate. The markers at the top of the
// range (no cue point, ignored length) stay as they are; a position too large to scale into
// 64 bits stays the largest ordinary one.
uint64_t scaled_position(uint64_t position, double ratio) {
  if (position >= TUL_IGNORE_LENGTH) return position;
  const double scaled = (double)position * ratio;
  if (!(scaled >= 0)) return 0;
  return scaled < kBeyondPositions ? std::min((uint64_t)scaled, TUL_IGNORE_LENGTH - 1)
                                   : TUL_IGNORE_LENGTH - 1;
}

// ---------------------------------------------------------------------------
// 1. The user's effects of the current chain, created and given their arguments

size_t create_user_effects(void) {
  size_t n = nuser_effects[current_eff_chain];
  if (user_efftab_size < n) {
    user_efftab = (tul_effect_t **)tli_realloc(user_efftab, n * sizeof *user_efftab);
    for (size_t i = user_efftab_size; i < n; ++i) user_efftab[i] = nullptr;
    user_efftab_size = n;
  }
  for (size_t i = 0; i < n; ++i) {
    effect_args_t *a = &user_effargs[current_eff_chain][i];
    const tul_effect_handler_t *h = tul_find_effect(a->name);
    if (!h) {
      tli_fail("Cannot find an effect called `%s'.", a->name);
      exit(1);
    }
    tul_effect_t *effp = user_efftab[i] = tul_create_effect(h);
    if (h->flags & TUL_EFFECT_DEPRECATED)
      tli_warn("effect `%s' is deprecated; see tul(1) for an alternative", h->name);
    else if (h->flags & TUL_EFFECT_EXPERIMENTAL)
      tli_warn("effect `%s' is experimental/incomplete", h->name);
    else if (h->flags & TUL_EFFECT_LIBRARY_ONLY) {
      tli_fail("`%s' is a libTul-only effect", h->name);
      exit(1);
    }
    if (tul_effect_options(effp, a->argc, a->argv) != TUL_SUCCESS) exit(1);
  }
  return n;
}

// ---------------------------------------------------------------------------
// 3. The signal the combiner delivers

bool length_unknown(uint64_t length) { return length == 0 || length >= TUL_IGNORE_LENGTH; }

void set_combiner_signal(void) {
  tul_globals_t *g = tul_get_globals();
  combiner_signal = files[current_input]->stream->signal;
  if (combine_method == COMBINE_SEQUENCE) {
    if (current_input == 0 && g->verbosity > 2)
      for (size_t i = 0; i < input_count; ++i) display_file_info(files[i]->stream, files[i], false);
    combiner_signal.length = TUL_UNKNOWN_LEN;
  } else {
    double min_rate = HUGE_VAL, max_rate = 0;
    unsigned min_channels = UINT_MAX, max_channels = 0, sum_channels = 0;
    uint64_t sum_length = 0, max_wide = 0;
    bool known = true;
    for (size_t i = 0; i < input_count; ++i) {
      const tul_signalinfo_t *s = &files[i]->stream->signal;
      if (g->verbosity > 2) display_file_info(files[i]->stream, files[i], false);
      double rate = std::floor(s->rate);
      if (rate < min_rate) min_rate = rate;
      if (rate > max_rate) max_rate = rate;
      if (s->channels < min_channels) min_channels = s->channels;
      if (s->channels > max_channels) max_channels = s->channels;
      sum_channels += s->channels;
      if (length_unknown(s->length))
        known = false;
      else {
        sum_length += s->length;
        uint64_t wide = s->channels ? s->length / s->channels : 0;
        if (wide > max_wide) max_wide = wide;
      }
    }
    if (min_rate != max_rate) tli_fail("Input files must have the same sample-rate");
    if (min_channels != max_channels) {
      if (combine_method == COMBINE_CONCATENATE) {
        tli_fail("Input files must have the same # channels");
        exit(1);
      } else if (combine_method != COMBINE_MERGE)
        tli_warn("Input files don't have the same # channels");
    }
    if (min_rate != max_rate) exit(1);
    combiner_signal.channels = combine_method == COMBINE_MERGE ? sum_channels : max_channels;
    if (!known)
      combiner_signal.length = TUL_UNKNOWN_LEN;
    else if (combine_method == COMBINE_CONCATENATE)
      combiner_signal.length = sum_length;
    else
      combiner_signal.length = max_wide * combiner_signal.channels;
  }
  combiner_encoding = files[current_input]->stream->encoding;
}

// ---------------------------------------------------------------------------
// 6. The output's signal

constexpr double kLowestDsdRate = 2822400;

// The output's file type holds one-bit (DSD) audio.
bool writes_one_bit(const file_entry_t *out) {
  tul_encodinginfo_t e;
  tul_init_encodinginfo(&e);
  e.encoding = TUL_ENCODING_DSD;
  e.bits_per_sample = 1;
  return tul_format_supports_encoding(out->filename, out->filetype, &e);
}

// ---------------------------------------------------------------------------
// 7. Opening the output

// The name of output number `count`: "%n" (optionally "%Dn" with a width digit) is replaced by
// the number; without one, a three-digit number goes before the extension of the last path
// component.
std::string numbered_name(const char *name, size_t count) {
  std::string out;
  bool have_n = false;
  for (const char *p = name; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    int width = 2;
    if (*p >= '1' && *p <= '9') width = *p++ - '0';
    if (*p == 'n') {
      char num[32];
      snprintf(num, sizeof num, "%0*zu", width, count);
      out += num;
      have_n = true;
    } else if (*p) {
      out += *p;
    } else {
      break;
    }
  }
  if (!have_n) {
    size_t slash = out.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = out.rfind('.');
    size_t ext = dot != std::string::npos && dot >= base ? dot : out.size();
    char num[32];
    snprintf(num, sizeof num, "%03zu", count);
    out.insert(ext, num);
  }
  return out;
}

// The same file as an input? Then opening the output would destroy that input.
void refuse_output_over_input(const char *path) {
  struct stat out_st;
  if (stat(path, &out_st) != 0 || !S_ISREG(out_st.st_mode)) return;
  for (size_t i = 0; i < input_count; ++i) {
    tul_format_t *ft = files[i]->stream;
    struct stat in_st;
    bool have = false;
    if (ft && ft->file && ft->io_kind == TUL_IO_FILE)
      have = fstat(fileno(ft->file), &in_st) == 0;
    else if (ft && ft->filename)
      have = stat(ft->filename, &in_st) == 0;
    if (have && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
      tli_fail("output file `%s' is the same file as input `%s'; refusing to overwrite it", path,
               files[i]->filename);
      exit(2);
    }
  }
}

// Whether the audio written is at another level than the input's: replay gain applied, an
// input volume, mixing or multiplying, a normalisation, or a user effect of the chain that
// changes sample values. The input's replay-gain values then no longer describe the output.
bool level_changed(void) {
  if (uservolume || do_guarded_norm || combine_method == COMBINE_MIX || combine_method == COMBINE_MIX_POWER ||
      combine_method == COMBINE_MULTIPLY)
    return true;
  for (size_t i = 0; i < input_count; ++i)
    if (files[i]->replay_gain_db != HUGE_VAL || (files[i]->volume_factor != HUGE_VAL && files[i]->volume_factor != 1))
      return true;
  for (size_t c = current_eff_chain; c < eff_chain_count; ++c)
    for (size_t j = 0; j < nuser_effects[c]; ++j) {
      const tul_effect_handler_t *h = tul_find_effect(user_effargs[c][j].name);
      if (h && !(h->flags & TUL_EFFECT_KEEPS_VALUES)) return true;
    }
  return false;
}

// The input's comments without its REPLAYGAIN_* values.
tul_comments_t without_replay_gain(tul_comments_t comments) {
  tul_comments_t kept = nullptr;
  for (size_t i = 0; comments && comments[i]; ++i)
    if (tli_strncasecmp(comments[i], "REPLAYGAIN_", 11) != 0) tul_append_comment(&kept, comments[i]);
  return kept;
}

void open_output(void) {
  file_entry_t *out = ofile();
  file_entry_t *in = files[current_input < input_count ? current_input : 0];
  tul_globals_t *g = tul_get_globals();

  // Out-of-band data: from the input being processed, with the output's comments.
  tul_oob_t oob = in->stream->oob;
  oob.comments = level_changed() ? without_replay_gain(in->stream->oob.comments)
                                 : tul_copy_comments(in->stream->oob.comments);
  tul_comments_t given = out->oob.comments;
  if (tul_num_comments(oob.comments) == 0 && tul_num_comments(given) == 0)
    tul_append_comment(&oob.comments, "Processed by Tul");
  else if (given) {
    size_t i = 0;
    if (given[0] && given[0][0] == '\0') {
      tul_delete_comments(&oob.comments);
      i = 1;
    }
    for (; given[i]; ++i) tul_append_comment(&oob.comments, given[i]);
  }
  double ratio = out->signal.rate / combiner_signal.rate;
  for (size_t i = 0; i < TUL_MAX_NLOOPS; ++i) {
    oob.loops[i].start = scaled_position(oob.loops[i].start, ratio);
    oob.loops[i].length = scaled_position(oob.loops[i].length, ratio);
  }

  std::string name = out->filename;
  if (output_method != 0) {
    name = numbered_name(out->filename, ++output_count);
    if (name.size() > 1023) {
      tli_fail("numbered output file name too long: `%s'", name.c_str());
      exit(2);
    }
  }
  const tul_format_handler_t *h = tul_write_handler(name.c_str(), out->filetype, nullptr);
  bool plain_file = name != "-" && !(h && (h->flags & (TUL_FILE_NO_STDIO | TUL_FILE_DEVICE)));
  if (plain_file) refuse_output_over_input(name.c_str());

  out->stream = tul_open_write(name.c_str(), &out->signal, &out->encoding, out->filetype, &oob,
                               overwrite_permitted);
  tul_delete_comments(&oob.comments);
  if (!out->stream) exit(2);
  output_samples_at_open = output_samples;

  forget_made_output();
  tul_format_t *ft = out->stream;
  struct stat st;
  if (plain_file && ft->file && ft->io_kind == TUL_IO_FILE && ft->file != stdout &&
      fstat(fileno(ft->file), &st) == 0 && S_ISREG(st.st_mode)) {
    // Through a symbolic link the file written is the link's target: that is what a failed
    // run has to remove, not the link.
    char *resolved = realpath(name.c_str(), nullptr);
    made_output.path = tli_strdup(resolved ? resolved : name.c_str());
    free(resolved);
    made_output.dev = st.st_dev;
    made_output.ino = st.st_ino;
  }

  if (show_progress == TUL_OPTION_DEFAULT)
    show_progress = (ft->handler.flags & TUL_FILE_DEVICE) && !(ft->handler.flags & TUL_FILE_PHONY)
                        ? TUL_OPTION_YES
                        : TUL_OPTION_NO;
  if (g->verbosity > 2) display_file_info(ft, nullptr, false);
}

// ---------------------------------------------------------------------------
// 10. The listing of the chain

void report_chain(void) {
  bool verbose = tul_get_globals()->verbosity > 3;
  for (size_t i = 0; i < effects_chain->count; ++i) {
    const tul_effect_t *e = effects_chain->table[i];
    const tul_signalinfo_t *s = &e->out_signal;
    if (verbose) {
      char len[64];
      if (s->length == TUL_UNKNOWN_LEN || !s->channels || !(s->rate > 0))
        snprintf(len, sizeof len, "unknown length");
      else {
        double secs = (double)s->length / s->channels / s->rate;
        snprintf(len, sizeof len, "%s", str_time(secs));
      }
      tli_report("effects chain: %-10s %7gHz %2u channels %7s %2u bits %s", e->handler.name,
                 s->rate, s->channels,
                 (e->handler.flags & TUL_EFFECT_MULTICHANNEL) ? "(multi)" : "", s->precision, len);
    } else {
      tli_report("effects chain: %-10s %7gHz %2u channels", e->handler.name, s->rate, s->channels);
    }
  }
}

// ---------------------------------------------------------------------------
// 11. A single input whose first effect is trim: seek instead of reading and discarding

void optimize_trim(void) {
  if (input_count != 1 || !very_first_effchain || effects_chain->count < 2) return;
  tul_effect_t *trim = effects_chain->table[1];
  if (!trim->handler.name || strcmp(trim->handler.name, "trim") != 0) return;
  if (!tul_trim_get_start || !tul_trim_clear_start) return;
  tul_format_t *ft = files[0]->stream;
  if (!ft->handler.seek || !ft->seekable) return;
  uint64_t s = tul_trim_get_start(trim);
  if (s && tul_seek(ft, s, TUL_SEEK_SET) == TUL_SUCCESS) {
    read_wide_samples = ft->signal.channels ? s / ft->signal.channels : 0;
    tul_trim_clear_start(trim);
    tli_debug("optimize_trim successful");
  }
}

// A gain that needs the peaks of its whole input first (gain -n, norm) keeps a temporary copy
// of it. When it is the first effect of the only chain and its input is one seekable file that
// the combiner passes unchanged, the input is scanned here and read again from its start
// instead. A pipe keeps the temporary copy.
void scan_input_for_gain(size_t nuser) {
  if (input_count != 1 || !very_first_effchain || eff_chain_count != 1 || nuser == 0) return;
  if (!tul_gain_wants_peaks || !tul_gain_set_peaks || !tul_gain_wants_peaks(user_efftab[0])) return;
  file_entry_t *f = files[0];
  tul_format_t *ft = f->stream;
  if (!ft->handler.seek || !ft->seekable || ft->transferred != 0 || input_volume(f) != 1) return;
  const size_t len = tul_get_globals()->bufsiz;
  tul_sample_t *buf = static_cast<tul_sample_t *>(tli_malloc(len * sizeof *buf));
  const uint64_t clips = ft->clips;
  // Running extremes in two vectors of four lanes each, so that the comparisons run side by
  // side as vector operations.
  typedef tul_sample_t v4si __attribute__((vector_size(16)));
  v4si lo[2] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}}, hi[2] = {{1, 1, 1, 1}, {1, 1, 1, 1}};
  for (size_t n; (n = tul_read(ft, buf, len)) > 0;) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
      for (size_t j = 0; j < 2; ++j) {
        v4si x;
        memcpy(&x, buf + k + 4 * j, sizeof x);
        lo[j] = x < lo[j] ? x : lo[j];
        hi[j] = x > hi[j] ? x : hi[j];
      }
    for (; k < n; ++k) {
      lo[0][0] = std::min(lo[0][0], buf[k]);
      hi[0][0] = std::max(hi[0][0], buf[k]);
    }
  }
  tli_free(buf);
  tul_sample_t min = lo[0][0], max = hi[0][0];
  for (size_t j = 0; j < 8; ++j) {
    min = std::min(min, lo[j / 4][j % 4]);
    max = std::max(max, hi[j / 4][j % 4]);
  }
  const bool read_error = ft->error_code != 0;
  // Restored, so that the second reading does not count the input's clips twice.
  ft->clips = clips;
  ft->transferred = 0;
  if (tul_seek(ft, 0, TUL_SEEK_SET) != TUL_SUCCESS) {
    tli_fail("can't read `%s' again from its start: %s", ft->filename,
             ft->error_text[0] ? ft->error_text : "seek failed");
    exit(2);
  }
  // After a read error the effect keeps its own copy, and the reading reports the error.
  if (!read_error) tul_gain_set_peaks(user_efftab[0], min, max);
  tli_debug("scanned the input for %s", user_efftab[0]->handler.name);
}

// A run from the null input whose chain sets no length never ends by itself. Into a regular
// file, with no progress display to show that it is running, the user is told once how to
// stop it.
void warn_if_endless(void) {
  static bool warned;
  if (warned || show_progress == TUL_OPTION_YES || !effects_chain->count) return;
  const tul_format_t *out = ofile()->stream;
  if (!out || !out->seekable || (out->handler.flags & TUL_FILE_DEVICE)) return;
  if (effects_chain->table[effects_chain->count - 1]->out_signal.length != TUL_UNKNOWN_LEN) return;
  bool endless = false;
  for (size_t i = 0; i < input_count; ++i) {
    const tul_format_t *in = files[i]->stream;
    endless |= in && in->filetype && strcmp(in->filetype, "null") == 0;
  }
  if (!endless) return;
  warned = true;
  tli_warn("input has no end; stop with Ctrl-C");
}

// Frames at `from_rate` as the engine carries them to `to_rate`; TUL_UNKNOWN_LEN when they
// cannot be.
uint64_t frames_at_rate(uint64_t frames, double from_rate, double to_rate) {
  if (from_rate == to_rate) return frames;
  if (!(from_rate > 0) || !(to_rate > 0)) return TUL_UNKNOWN_LEN;
  const double f = (double)frames / from_rate * to_rate + 0.5;
  return f < kBeyondPositions ? (uint64_t)f : TUL_UNKNOWN_LEN;
}

// The output length (0 when it is unknown) of a chain whose user effects change the length:
// the input's `frames` are followed through the user effects, each of which changes the
// length only if it can tell by how much before it starts, and then to the output's rate
// and channels as the automatic effects will take them.
uint64_t predicted_length(size_t nuser, uint64_t frames, const tul_signalinfo_t &out) {
  double rate = combiner_signal.rate;
  unsigned channels = combiner_signal.channels;
  for (size_t j = 0; j < nuser && frames != TUL_UNKNOWN_LEN; ++j) {
    tul_effect_t *e = user_efftab[j];
    const unsigned flags = e->handler.flags;
    double next_rate = rate;
    unsigned next_channels = channels;
    // Like the engine: an effect that changes these takes what its options set, else the output's.
    if (flags & TUL_EFFECT_CHANGES_RATE) next_rate = e->out_signal.rate ? e->out_signal.rate : out.rate;
    if (flags & TUL_EFFECT_CHANGES_CHANNELS)
      next_channels = e->out_signal.channels ? e->out_signal.channels : out.channels;
    if (!channels || !next_channels) return 0;
    if (flags & TUL_EFFECT_CHANGES_LENGTH) {
      if (!e->handler.output_length || frames > (TUL_UNKNOWN_LEN - 1) / channels) return 0;
      // Only what the effect asks for: its start sees the full signal again.
      const tul_signalinfo_t saved = e->in_signal;
      e->in_signal = tul_signalinfo_t{rate, channels, combiner_signal.precision, frames * channels, nullptr};
      const uint64_t length = e->handler.output_length(e);
      e->in_signal = saved;
      if (length == TUL_UNKNOWN_LEN) return 0;
      frames = length / next_channels;
    } else {
      frames = frames_at_rate(frames, rate, next_rate);
    }
    rate = next_rate;
    channels = next_channels;
  }
  frames = frames == TUL_UNKNOWN_LEN ? frames : frames_at_rate(frames, rate, out.rate);
  if (frames == TUL_UNKNOWN_LEN || !out.channels || frames > (TUL_UNKNOWN_LEN - 1) / out.channels) return 0;
  return frames * out.channels;
}

}  // namespace

// ---------------------------------------------------------------------------

void release_created_effect(tul_effect_t *effp) {
  if (!effp) return;
  effp->handler.kill(effp);  // what its options allocated; it was never started
  free(effp->priv);
  free(effp);
}

void release_user_effects(void) {
  for (size_t i = 0; i < user_efftab_size; ++i) {
    release_created_effect(user_efftab[i]);
    user_efftab[i] = nullptr;
  }
}

void discard_empty_numbered_output(void) {
  file_entry_t *out = ofile();
  if (output_method == 0 || output_count < 2 || output_samples != output_samples_at_open || !out->stream ||
      !made_output.path || io_failed || user_abort || current_input < input_count)
    return;
  // The input ended exactly where the previous numbered file did: this one holds nothing.
  tul_format_t *ft = out->stream;
  out->stream = nullptr;
  tul_close_discard(ft);
  tli_debug("removing empty output file `%s'", made_output.path);
  remove_output_if_made();
}

void remove_output_if_made(void) {
  if (!made_output.path) return;
  struct stat st;
  if (stat(made_output.path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == made_output.dev &&
      st.st_ino == made_output.ino)
    unlink(made_output.path);
  forget_made_output();
}

void close_output(void) {
  if (!file_count) return;
  file_entry_t *out = ofile();
  if (!out->stream) return;
  tul_format_t *ft = out->stream;
  out->stream = nullptr;
  if (io_failed) {  // an input failed: the output is incomplete and an existing file stays
    tul_close_discard(ft);
    return;
  }
  if (tul_close(ft) != TUL_SUCCESS) {  // the stream layer has said why
    io_failed = true;
    return;  // the cleanup removes the incomplete file
  }
  if (!io_failed) forget_made_output();
}

void process_chain_setup(void) {
  file_entry_t *out = ofile();

  // 1. The user's effects.
  size_t nuser = create_user_effects();

  // 2. Inputs of unknown channel count (the null file) take it from the first effect that
  // set one while parsing its arguments.
  for (size_t i = 0; i < input_count; ++i) {
    tul_format_t *ft = files[i]->stream;
    if (ft->signal.channels) continue;
    unsigned ch = 1;
    for (size_t j = 0; j < nuser; ++j)
      if (user_efftab[j]->in_signal.channels) {
        ch = user_efftab[j]->in_signal.channels;
        break;
      }
    ft->signal.channels = ch;
  }

  // 3. The combiner's signal.
  set_combiner_signal();

  // 4. The output's encoding: as given, completed from the input where the format allows.
  out->encoding = ofile_encoding_options;
  tul_encodinginfo_t enc = out->encoding;
  if (enc.encoding == TUL_ENCODING_UNKNOWN) enc.encoding = combiner_encoding.encoding;
  if (enc.bits_per_sample == 0) enc.bits_per_sample = combiner_encoding.bits_per_sample;
  if (tul_format_supports_encoding(out->filename, out->filetype, &enc)) out->encoding = enc;

  // 5. What the output's length can be derived from.
  bool length_known = combine_method != COMBINE_SEQUENCE;
  uint64_t input_frames = 0;
  for (size_t i = 0; i < input_count; ++i) {
    const tul_signalinfo_t *s = &files[i]->stream->signal;
    uint64_t wide = s->channels && !length_unknown(s->length) ? s->length / s->channels : 0;
    if (wide == 0) length_known = false;
    if (combine_method == COMBINE_CONCATENATE)
      input_frames += wide;
    else if (wide > input_frames)
      input_frames = wide;
  }

  // 6. The output's signal.
  out->signal = ofile_signal_options;
  if (out->signal.rate == 0) {
    for (size_t j = nuser; j-- > 0 && out->signal.rate == 0;)
      out->signal.rate = user_efftab[j]->out_signal.rate;
    if (out->signal.rate == 0) {
      out->signal.rate = combiner_signal.rate;
      // A one-bit output takes PCM through the sigma-delta modulator, which works from
      // 64 x 44100 Hz up: unless a rate was asked for, such a file is written at that rate.
      if (out->signal.rate < kLowestDsdRate && writes_one_bit(out)) {
        out->signal.rate = kLowestDsdRate;
        tli_report("writing one-bit audio at %gHz", kLowestDsdRate);
      }
    }
  }
  if (out->signal.channels == 0) {
    for (size_t j = nuser; j-- > 0 && out->signal.channels == 0;)
      out->signal.channels = user_efftab[j]->out_signal.channels;
    if (out->signal.channels == 0) out->signal.channels = combiner_signal.channels;
  }
  out->signal.precision = combiner_signal.precision;
  bool changes_length = false;
  for (size_t j = 0; j < nuser; ++j)
    changes_length |= (user_efftab[j]->handler.flags & TUL_EFFECT_CHANGES_LENGTH) != 0;
  if (changes_length) {
    out->signal.length = length_known ? predicted_length(nuser, input_frames, out->signal) : 0;
  } else {
    const double length = out->signal.rate * ((double)out->signal.channels * (double)input_frames) /
                             combiner_signal.rate + 0.5;
    // A length beyond what 64 bits hold (or none at all) is left unknown.
    out->signal.length = length_known && length < kBeyondPositions ? (uint64_t)length : 0;
  }

  // 7. The output, unless it stays open from the previous run.
  bool reopened = false;
  if (!save_output_eff && !out->stream) {
    open_output();
    reopened = true;
  }

  // 8. The chain.
  if (!effects_chain)
    effects_chain = tul_create_effects_chain(&combiner_encoding, &out->stream->encoding);
  else if (reopened)
    effects_chain->output_encoding = &out->stream->encoding;

  chain_signal = combiner_signal;
  guard_state = is_guarded ? 0 : -1;
  auto_rate_arg = is_player ? (play_rate_arg ? play_rate_arg : "-l") : nullptr;
  const tul_signalinfo_t *osig = &out->stream->signal;

  if (effects_chain->count == 0) {
    tul_effect_t *effp = tul_create_effect(combiner_effect_fn());
    if (tul_add_effect(effects_chain, effp, &chain_signal, osig) != TUL_SUCCESS) exit(2);
    free(effp);
  } else {
    // The combiner stays from the previous chain; what it delivers is as it started.
    chain_signal.precision = effects_chain->table[0]->out_signal.precision;
  }

  scan_input_for_gain(nuser);
  size_t i = 0;
  for (; i < nuser && !is_dither(user_efftab[i]); ++i) {
    if (add_effect(user_efftab[i], &chain_signal, osig, &guard_state) != TUL_SUCCESS) exit(2);
    free(user_efftab[i]);
    user_efftab[i] = nullptr;
  }

  if (chain_signal.channels < osig->channels && chain_signal.rate != osig->rate) auto_rate();
  if (chain_signal.channels != osig->channels)
    auto_effect("channels", 0, nullptr, &chain_signal, &guard_state);
  if (chain_signal.rate != osig->rate) auto_rate();

  if (is_guarded && (do_guarded_norm || !(chain_signal.mult && *chain_signal.mult == 1.0))) {
    char first[4];
    snprintf(first, sizeof first, "%s", do_guarded_norm ? "-nh" : guard_state ? "-rh" : "-h");
    char *argv[2] = {first, norm_level};
    int no_guard = -1;
    auto_effect("gain", do_guarded_norm && norm_level ? 2 : 1, argv, &chain_signal, &no_guard);
    guard_state = 1;
  }

  if (i == nuser && !no_dither && chain_signal.precision > osig->precision && osig->precision < 24)
    auto_effect("dither", 0, nullptr, &chain_signal, &guard_state);

  for (; i < nuser; ++i) {
    if (add_effect(user_efftab[i], &chain_signal, osig, &guard_state) != TUL_SUCCESS) exit(2);
    guard_state = 2;
    free(user_efftab[i]);
    user_efftab[i] = nullptr;
  }

  if (save_output_eff) {
    tul_push_effect_last(effects_chain, save_output_eff);
    save_output_eff = nullptr;
  } else {
    tul_effect_t *effp = tul_create_effect(output_effect_fn());
    if (tul_add_effect(effects_chain, effp, &chain_signal, osig) != TUL_SUCCESS) exit(2);
    free(effp);
  }

  report_chain();
  optimize_trim();
  warn_if_endless();
}
