// The two effects of the front end that connect its files to the effects chain: the input
// combiner (first in every chain: reads the inputs and delivers one stream by the combining
// method, with each input's volume and replay gain) and the output effect (last in every chain:
// writes to the output stream and keeps the peaks for the level meters).
#define TUL_MODULE "tul"
#include "tul_i.h"
#include "tul_fe.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

struct combiner_priv_t {
  tul_sample_t **ibuf;  // per input, bufsiz samples (mix, mix-power, merge, multiply)
  size_t *ilen;         // per input, wide samples read in the current block
};
TLI_PLAIN_PRIV(combiner_priv_t);

// Round half away from zero; out-of-range values clip and are counted.
inline tul_sample_t clip_round(double v, uint64_t &clips) {
  if (v >= 2147483647.5) {
    ++clips;
    return TUL_SAMPLE_MAX;
  }
  if (v <= -2147483648.5) {
    ++clips;
    return TUL_SAMPLE_MIN;
  }
  return (tul_sample_t)(v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5));
}

void apply_volume(file_entry_t *f, tul_sample_t *buf, size_t n) {
  double factor = input_volume(f);
  if (factor == 1.0) return;
  uint64_t clips = 0;
  for (size_t i = 0; i < n; ++i) buf[i] = clip_round((double)buf[i] * factor, clips);
  f->balance_clips += clips;
}

bool is_whole(double v) { return std::isfinite(v) && v == std::floor(v); }

// A read that the operating system refused, or a device that stopped: the run cannot go on.
// Anything else a reader records is about the data it met.
bool read_failed(const tul_format_t *ft) {
  return (ft->file && ferror(ft->file)) || (ft->handler.flags & TUL_FILE_DEVICE);
}

// Reads up to `wide` wide samples of input f into buf. A damaged or cut-short input ends
// there, with one warning giving the reader's reason, and keeps what was decoded; a failed
// read ends the whole run.
size_t read_input(file_entry_t *f, tul_sample_t *buf, size_t wide) {
  tul_format_t *ft = f->stream;
  if (f->damaged) return 0;
  unsigned ch = ft->signal.channels ? ft->signal.channels : 1;
  size_t got = tul_read(ft, buf, wide * ch) / ch;
  if (got == 0 && ft->error_code) {
    if (read_failed(ft)) {
      tli_fail("`%s' %s: %s", f->filename, ft->error_text, tul_strerror(ft->error_code));
      io_failed = true;
    } else {
      tli_warn("`%s' is damaged or cut short: %s", f->filename,
               ft->error_text[0] ? ft->error_text : tul_strerror(ft->error_code));
      f->damaged = true;
      ft->error_code = 0;
    }
  }
  return got;
}

int combiner_start(tul_effect_t *effp) {
  combiner_priv_t *p = tli_priv<combiner_priv_t>(effp);
  size_t bufsiz = tul_get_globals()->bufsiz;
  unsigned channels = effp->out_signal.channels;
  if (channels == 0 || channels > bufsiz) {
    tli_fail("%u channels do not fit in a buffer of %zu samples; use a larger --buffer", channels,
             bufsiz);
    return TUL_EOF;
  }
  if (combine_method <= COMBINE_CONCATENATE) {
    progress_to_next_input_file(files[current_input], effp);
  } else {
    p->ibuf = (tul_sample_t **)tli_calloc(input_count, sizeof *p->ibuf);
    input_wide_samples = 0;
    for (size_t i = 0; i < input_count; ++i) {
      p->ibuf[i] = (tul_sample_t *)tli_malloc(bufsiz * sizeof(tul_sample_t));
      progress_to_next_input_file(files[i], effp);
      tul_format_t *ft = files[i]->stream;
      uint64_t wide = ft->signal.channels ? ft->signal.length / ft->signal.channels : 0;
      if (wide > input_wide_samples) input_wide_samples = wide;
    }
  }
  // Any input whose samples are scaled by a fraction makes the whole stream 32-bit, so that
  // no input is requantised without dither.
  for (size_t i = 0; i < input_count; ++i)
    if (!is_whole(input_volume(files[i]))) effp->out_signal.precision = 32;
  p->ilen = (size_t *)tli_calloc(input_count, sizeof *p->ilen);
  return TUL_SUCCESS;
}

int combiner_finish(tul_effect_t *effp, size_t ws, size_t *osamp) {
  read_wide_samples += ws;
  combined_wide_samples += ws;
  *osamp = ws * effp->out_signal.channels;
  input_eof = ws == 0;
  if (ws == 0 && combine_method > COMBINE_CONCATENATE) current_input += input_count;
  return ws ? TUL_SUCCESS : TUL_EOF;
}

int combiner_drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  combiner_priv_t *p = tli_priv<combiner_priv_t>(effp);
  unsigned C = effp->out_signal.channels;
  size_t room = *osamp / C;
  if (room == 0 || current_input >= input_count) {
    if (current_input < input_count) {
      *osamp = 0;  // no room for a frame: not the end of the input
      return TUL_SUCCESS;
    }
    return combiner_finish(effp, 0, osamp);
  }

  if (combine_method <= COMBINE_CONCATENATE) {
    size_t ws = 0;
    for (;;) {
      file_entry_t *f = files[current_input];
      if (!user_skip) ws = read_input(f, obuf, room);
      if (ws) {
        apply_volume(f, obuf, ws * C);
        break;
      }
      if (io_failed || current_input + 1 >= input_count) {
        current_input = input_count;
        break;
      }
      const tul_signalinfo_t *a = &f->stream->signal, *b = &files[current_input + 1]->stream->signal;
      if (combine_method == COMBINE_SEQUENCE && (a->channels != b->channels || a->rate != b->rate)) {
        ++current_input;  // the chain is rebuilt for an input of another format
        break;
      }
      ++current_input;
      progress_to_next_input_file(files[current_input], nullptr);
    }
    return combiner_finish(effp, ws, osamp);
  }

  size_t W = 0;
  for (size_t k = 0; k < input_count; ++k) {
    file_entry_t *f = files[k];
    p->ilen[k] = read_input(f, p->ibuf[k], room);
    apply_volume(f, p->ibuf[k], p->ilen[k] * f->stream->signal.channels);
    if (p->ilen[k] > W) W = p->ilen[k];
  }
  if (io_failed) {
    current_input = input_count;
    return combiner_finish(effp, 0, osamp);
  }

  uint64_t clips = 0;
  tul_sample_t *out = obuf;
  for (size_t w = 0; w < W; ++w) {
    if (combine_method == COMBINE_MERGE) {
      for (size_t k = 0; k < input_count; ++k) {
        unsigned ch = files[k]->stream->signal.channels;
        for (unsigned j = 0; j < ch; ++j) *out++ = w < p->ilen[k] ? p->ibuf[k][w * ch + j] : 0;
      }
      continue;
    }
    for (unsigned j = 0; j < C; ++j) {
      if (combine_method == COMBINE_MULTIPLY) {
        unsigned ch0 = files[0]->stream->signal.channels;
        tul_sample_t s = w < p->ilen[0] && j < ch0 ? p->ibuf[0][w * ch0 + j] : 0;
        for (size_t k = 1; k < input_count; ++k) {
          unsigned ch = files[k]->stream->signal.channels;
          double sk = w < p->ilen[k] && j < ch ? p->ibuf[k][w * ch + j] : 0;
          s = clip_round((double)s * sk / 2147483648.0, clips);
        }
        *out++ = s;
      } else {  // mix and mix-power: the inputs' volumes did the scaling
        tul_sample_t s = 0;
        for (size_t k = 0; k < input_count; ++k) {
          unsigned ch = files[k]->stream->signal.channels;
          if (w < p->ilen[k] && j < ch) s = clip_round((double)s + p->ibuf[k][w * ch + j], clips);
        }
        *out++ = s;
      }
    }
  }
  mixing_clips += clips;
  return combiner_finish(effp, W, osamp);
}

int combiner_stop(tul_effect_t *effp) {
  combiner_priv_t *p = tli_priv<combiner_priv_t>(effp);
  if (p->ibuf) {
    for (size_t i = 0; i < input_count; ++i) free(p->ibuf[i]);
    free(p->ibuf);
    p->ibuf = nullptr;
  }
  free(p->ilen);
  p->ilen = nullptr;
  return TUL_SUCCESS;
}

int ostart(tul_effect_t *effp) {
  unsigned prec = effp->out_signal.precision;
  if (effp->in_signal.mult && prec && prec < effp->in_signal.precision)
    *effp->in_signal.mult *= 1 - std::ldexp(1.0, 31 - (int)prec) / 2147483647.0;
  return TUL_SUCCESS;
}

int output_flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
                size_t *osamp) {
  (void)obuf;
  unsigned C = effp->out_signal.channels ? effp->out_signal.channels : 1;
  size_t n = *isamp;
  if (show_progress == TUL_OPTION_YES) {
    for (size_t i = 0; i + C <= n; i += C) {
      tul_sample_t s = ibuf[i];
      if (s > omax[0]) omax[0] = s;
      if (s < omin[0]) omin[0] = s;
      if (C >= 2) {
        s = ibuf[i + 1];
        if (s > omax[1]) omax[1] = s;
        if (s < omin[1]) omin[1] = s;
      }
    }
    if (C < 2) {
      omax[1] = omax[0];
      omin[1] = omin[0];
    }
  }
  *osamp = 0;
  size_t written = 0;
  file_entry_t *out = ofile();
  if (n) written = tul_write(out->stream, ibuf, n);
  output_samples += written / C;
  output_eof = written != n;
  if (written != n) {
    if (out->stream->error_code) {
      tli_fail("`%s' %s: %s", out->filename, out->stream->error_text,
               tul_strerror(out->stream->error_code));
      io_failed = true;
    } else if (!user_abort) {
      tli_fail("`%s' could not be written completely", out->filename);
      io_failed = true;
    }
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

}  // namespace

double input_volume(const file_entry_t *f) {
  double factor = f->volume_factor == HUGE_VAL ? 1.0 : f->volume_factor;
  if (f->replay_gain_db != HUGE_VAL) factor *= std::pow(10.0, f->replay_gain_db / 20);
  return factor;
}

void progress_to_next_input_file(file_entry_t *f, tul_effect_t *effp) {
  if (user_skip) {
    user_skip = 0;
    fputs("\nSkipped (Ctrl-C twice to quit).\n", stderr);
  }
  tul_format_t *ft = f->stream;
  read_wide_samples = 0;
  input_wide_samples = ft->signal.channels ? ft->signal.length / ft->signal.channels : 0;
  if (show_progress == TUL_OPTION_YES &&
      (tul_get_globals()->verbosity < 3 ||
       (combine_method <= COMBINE_CONCATENATE && input_count > 1)))
    display_file_info(ft, f, false);
  if (effp && !is_whole(input_volume(f))) effp->out_signal.precision = 32;
  errno = 0;
  ft->error_code = 0;
}

const tul_effect_handler_t *combiner_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "input",
      .flags = TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .start = combiner_start,
      .drain = combiner_drain,
      .stop = combiner_stop,
      .priv_size = tli_priv_size<combiner_priv_t>(),
  };
  return &handler;
}

const tul_effect_handler_t *output_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "output",
      .flags = TUL_EFFECT_CHANGES_PRECISION | TUL_EFFECT_MULTICHANNEL | TUL_EFFECT_KEEPS_VALUES,
      .start = ostart,
      .flow = output_flow,
  };
  return &handler;
}
