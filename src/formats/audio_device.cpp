// The audio device handler, registered as `alsa' (its name in messages) and `coreaudio': plays
// to and records from a device of the device layer in device_layer.h.
//
// The stream keeps its own rate and channel count where the device takes them, else the nearest
// the device accepts; samples are floats, or signed 32 or 16-bit integers on a device without
// floats. What the device settled on is the stream's signal and encoding.
//
// Audio moves between the processing thread and the device's own thread through a ring of
// 32-bit floats, full scale +-1, interleaved in the device's channel order, guarded by a mutex
// and a condition variable that the device's callback signals after every call. The device
// keeps its own stream format; the stream takes its rate and channel count and the rest of the
// system converts to them. The device is started by the first read or write, so nothing is
// captured or played before the run asks for it. All conversion happens on the processing
// thread; the callbacks only copy floats.
//
// No wait here is unbounded: the waits are timed and give up when the device has stopped, has
// made no progress for a while, or the user has interrupted the run.
#define TUL_MODULE "alsa"
#include "tul_i.h"

#include "device_layer.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double wait_seconds = 0.1;   // one timed wait on the condition
constexpr double stall_seconds = 3.0;  // no callback for this long while waiting: device stuck
constexpr unsigned max_channels = 65535;

struct priv_t {
  tli_audio_device_t device;  // 0 = none found
  tli_audio_io_id_t io;       // the registered callback
  pthread_mutex_t lock;       // guards everything below and the ring's contents
  pthread_cond_t changed;     // signalled by the callback after every call
  bool lock_ready;
  bool changed_ready;
  int started;
  unsigned channels;
  size_t ring_size;  // capacity in floats; the ring holds at most ring_size - 1
  size_t read_index;
  size_t write_index;
  size_t filled;
  float *ring;
  uint64_t callbacks;          // calls of the callback so far: the device's sign of life
  uint64_t overruns;           // record callbacks that had to drop frames
  uint64_t overruns_reported;  // of those, already reported by the processing thread
};
TLI_PLAIN_PRIV(priv_t);

priv_t *priv_of(tul_format_t *ft) { return tli_priv<priv_t>(ft); }

const tli_audio_layer_t *layer_in_use;

const tli_audio_layer_t *layer(void) { return layer_in_use ? layer_in_use : tli_audio_alsa_layer(); }

double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// ---------------------------------------------------------------------------
// Conversions (processing thread)

// Exactly +1.0 is full scale, not a clip; anything beyond, and NaN, is.
inline tul_sample_t from_float(float f, uint64_t &clips) {
  double x = (double)f * 2147483648.0;
  if (x < -2147483648.0) {
    ++clips;
    return TUL_SAMPLE_MIN;
  }
  if (x >= 2147483648.0) {
    if (x > 2147483648.0) ++clips;
    return TUL_SAMPLE_MAX;
  }
  if (x != x) {
    ++clips;
    return 0;
  }
  return (tul_sample_t)x;  // toward zero
}

// Rounded to a multiple of 128 first, so that the float holds the value exactly.
inline float to_float(tul_sample_t s, uint64_t &clips) {
  if (s >= 0x7FFFFFC0) {
    ++clips;
    return 1.0f;
  }
  return (float)((double)((s + 64) & ~(tul_sample_t)127) * (1.0 / 2147483648.0));
}

// ---------------------------------------------------------------------------
// The callbacks (device thread): copies only, at most two pieces per buffer.

int record_callback(tli_audio_device_t, const tli_audio_buffer_list_t *input,
                    tli_audio_buffer_list_t *, void *client_data) {
  priv_t *p = priv_of(static_cast<tul_format_t *>(client_data));
  pthread_mutex_lock(&p->lock);
  for (uint32_t i = 0; input && i < input->count; ++i) {
    const tli_audio_buffer_t *b = &input->buffers[i];
    if (!b->data) continue;
    size_t n = b->byte_size / sizeof(float);
    n -= n % p->channels;
    size_t room = p->ring_size - p->filled - 1;
    room -= room % p->channels;  // whole frames only, so that channels never shift
    size_t m = std::min(n, room);
    if (m < n) ++p->overruns;
    const float *src = static_cast<const float *>(b->data);
    size_t first = std::min(m, p->ring_size - p->write_index);
    memcpy(p->ring + p->write_index, src, first * sizeof(float));
    memcpy(p->ring, src + first, (m - first) * sizeof(float));
    p->write_index = (p->write_index + m) % p->ring_size;
    p->filled += m;
  }
  ++p->callbacks;
  pthread_cond_signal(&p->changed);
  pthread_mutex_unlock(&p->lock);
  return 0;
}

int playback_callback(tli_audio_device_t, const tli_audio_buffer_list_t *,
                      tli_audio_buffer_list_t *output, void *client_data) {
  priv_t *p = priv_of(static_cast<tul_format_t *>(client_data));
  pthread_mutex_lock(&p->lock);
  for (uint32_t i = 0; output && i < output->count; ++i) {
    tli_audio_buffer_t *b = &output->buffers[i];
    size_t n = b->data ? std::min((size_t)(b->byte_size / sizeof(float)), p->filled) : 0;
    n -= n % p->channels;
    float *dst = static_cast<float *>(b->data);
    size_t first = std::min(n, p->ring_size - p->read_index);
    if (n) {
      memcpy(dst, p->ring + p->read_index, first * sizeof(float));
      memcpy(dst + first, p->ring, (n - first) * sizeof(float));
    }
    b->byte_size = (uint32_t)(n * sizeof(float));  // a shorter buffer: what was available
    p->read_index = (p->read_index + n) % p->ring_size;
    p->filled -= n;
  }
  ++p->callbacks;
  pthread_cond_signal(&p->changed);
  pthread_mutex_unlock(&p->lock);
  return 0;
}

// ---------------------------------------------------------------------------
// Waiting (processing thread, lock held)

struct wait_state {
  uint64_t seen;     // callbacks counted at the last sign of life
  double idle_from;  // when that was
};

wait_state begin_wait(const priv_t *p) { return {p->callbacks, now_seconds()}; }

// One timed wait for the device. False when waiting is pointless: the user interrupted the run
// (nothing recorded), or the device stopped or got stuck (the error is recorded in the stream).
bool wait_for_device(tul_format_t *ft, priv_t *p, wait_state *w) {
  if (tul_get_globals()->interrupted) return false;
  if (!layer()->is_running(p->device, p->io)) {
    tli_fail_errno(ft, EIO, "audio device stopped working");
    return false;
  }
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += (long)(wait_seconds * 1e9);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&p->changed, &p->lock, &until);
  if (p->callbacks != w->seen) {
    w->seen = p->callbacks;
    w->idle_from = now_seconds();
  } else if (now_seconds() - w->idle_from > stall_seconds) {
    tli_fail_errno(ft, EIO, "audio device stopped responding");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Setup and release

void release(priv_t *p) {
  if (p->io) layer()->remove_io_proc(p->device, p->io);
  p->io = nullptr;
  if (p->changed_ready) pthread_cond_destroy(&p->changed);
  if (p->lock_ready) pthread_mutex_destroy(&p->lock);
  p->changed_ready = p->lock_ready = false;
  free(p->ring);
  p->ring = nullptr;
  p->started = 0;
}

int fail(tul_format_t *ft, const char *text) {
  release(priv_of(ft));
  tli_fail_errno(ft, TUL_E_PERM, "%s", text);
  return TUL_EOF;
}

// A failure of the layer: `what`, then the system's own words for it (or the error number's).
int fail_because(tul_format_t *ft, const char *what, int status) {
  const char *why = layer()->error_text();
  char text[256];
  if (why && *why)
    snprintf(text, sizeof text, "%s%s", what, why);
  else
    snprintf(text, sizeof text, "%s%s", what, strerror(status ? status : EIO));
  return fail(ft, text);
}

// The sample format asked of a device: floats where it has them, else signed integers of the
// size the stream asks for when it takes that, else whichever it takes, 32 bits first.
uint32_t choose_sample_format(uint32_t accepted, unsigned bits_wanted) {
  if (accepted & TLI_AUDIO_FORMAT_IS_FLOAT) return TLI_AUDIO_FORMAT_IS_FLOAT;
  if (bits_wanted && bits_wanted <= 16 && (accepted & TLI_AUDIO_FORMAT_S16)) return TLI_AUDIO_FORMAT_S16;
  if (accepted & TLI_AUDIO_FORMAT_S32) return TLI_AUDIO_FORMAT_S32;
  if (accepted & TLI_AUDIO_FORMAT_S16) return TLI_AUDIO_FORMAT_S16;
  return 0;
}

// The device called `name`: an exact match in the device list, else any device the system
// knows by that name, else the first listed whose (possibly shortened) name begins the
// requested one. Empty names match nothing.
int find_named_device(const char *name, tli_audio_direction_t direction,
                      tli_audio_device_t *device) {
  *device = 0;
  if (!*name) return 0;
  size_t count = 0;
  int status = layer()->device_list(nullptr, &count);
  if (status == 0 && count > 65536) count = 65536;
  tli_audio_device_t *ids = (tli_audio_device_t *)tli_malloc((count ? count : 1) * sizeof *ids);
  if (status == 0 && count) status = layer()->device_list(ids, &count);
  tli_audio_device_t prefix = 0;
  for (size_t i = 0; status == 0 && i < count; ++i) {
    char reported[256];
    status = layer()->device_name(ids[i], reported, sizeof reported);
    if (status) break;
    tli_report("Found Audio Device \"%s\"", reported);
    size_t len = strlen(reported);
    if (len == 0) continue;
    if (strcmp(reported, name) == 0) {
      *device = ids[i];
      break;
    }
    if (!prefix && strncmp(name, reported, len) == 0) prefix = ids[i];
  }
  free(ids);
  if (*device) return 0;
  // Not listed (or no list): the system may still know the name.
  status = layer()->open_named_device(name, direction, device);
  if (status == 0) return 0;
  *device = prefix;
  return prefix ? 0 : status;
}

int setup(tul_format_t *ft, tli_audio_direction_t direction) {
  priv_t *p = priv_of(ft);
  const char *name = ft->filename ? ft->filename : "";
  int status = strncmp(name, "default", 7) == 0
                   ? layer()->default_device(direction, &p->device)
                   : find_named_device(name, direction, &p->device);
  if (status) return fail_because(ft, "", status);
  if (p->device == 0) return fail(ft, "no such audio device");

  tli_audio_stream_format_t offer;
  status = layer()->stream_format(p->device, direction, &offer);
  if (status) return fail_because(ft, "", status);  // most often: the device cannot be opened
  if (offer.channels_per_frame == 0 || offer.channels_per_frame > max_channels ||
      !std::isfinite(offer.sample_rate) || !(offer.sample_rate >= 1))
    return fail(ft, "can not get audio device properties");

  // The stream's own rate and channel count (the device's when it has none: a probe).
  const double rate_wanted = ft->signal.rate > 0 && std::isfinite(ft->signal.rate) ? ft->signal.rate
                                                                                   : offer.sample_rate;
  const unsigned channels_wanted = ft->signal.channels ? ft->signal.channels : offer.channels_per_frame;
  tli_audio_stream_format_t format{};
  format.sample_rate = rate_wanted;
  format.channels_per_frame = channels_wanted;
  format.format_flags = choose_sample_format(offer.accepted, ft->encoding.bits_per_sample);
  if (!format.format_flags)
    return fail(ft, "audio device takes neither floats nor 16 or 32-bit signed integers");
  status = layer()->set_stream_format(p->device, direction, &format);
  if (status) return fail_because(ft, "can not set audio device format: ", status);
  if (format.channels_per_frame == 0 || format.channels_per_frame > max_channels ||
      !std::isfinite(format.sample_rate) || !(format.sample_rate >= 1))
    return fail(ft, "can not get audio device properties");

  if (format.channels_per_frame != channels_wanted)
    tli_debug("audio device did not accept %u channels. Use %u channels instead.", channels_wanted,
              format.channels_per_frame);
  if (format.sample_rate != rate_wanted)
    tli_debug("audio device did not accept %g sample rate. Use %g instead.", rate_wanted,
              format.sample_rate);
  // An announced length stays the same duration at what the device takes.
  if (ft->signal.length && ft->signal.channels && ft->signal.rate > 0) {
    const double len = (double)ft->signal.length / ft->signal.channels * format.channels_per_frame *
                           (format.sample_rate / ft->signal.rate) + 0.5;
    ft->signal.length = len >= 1 && len < 18446744073709551616.0 ? (uint64_t)len : 0;
  }
  ft->signal.channels = format.channels_per_frame;
  ft->signal.rate = format.sample_rate;
  if (format.format_flags == TLI_AUDIO_FORMAT_IS_FLOAT) {
    ft->encoding.encoding = TUL_ENCODING_FLOAT;
    ft->encoding.bits_per_sample = 32;
  } else {
    ft->encoding.encoding = TUL_ENCODING_SIGNED;
    ft->encoding.bits_per_sample = format.format_flags == TLI_AUDIO_FORMAT_S16 ? 16 : 32;
  }
  ft->signal.precision = tul_precision(ft->encoding.encoding, ft->encoding.bits_per_sample);
  p->channels = ft->signal.channels;

  // The ring holds at least one frame whatever the buffer size.
  size_t min_size = ((size_t)p->channels * 2 + 3) & ~(size_t)3;
  p->ring_size = std::max(tul_get_globals()->bufsiz & ~(size_t)3, min_size);
  p->read_index = p->write_index = p->filled = 0;
  p->ring = (float *)tli_malloc(p->ring_size * sizeof(float));
  layer()->set_buffer_size(p->device, direction, (uint32_t)std::min<size_t>(p->ring_size, UINT32_MAX));

  if (pthread_mutex_init(&p->lock, nullptr) != 0) return fail(ft, "failed initializing mutex");
  p->lock_ready = true;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&p->changed, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) return fail(ft, "failed initializing condition");
  p->changed_ready = true;

  p->started = 0;
  if (layer()->add_io_proc(p->device, direction,
                            direction == TLI_AUDIO_INPUT ? record_callback : playback_callback, ft,
                            &p->io) != 0) {
    p->io = nullptr;
    return fail_because(ft, "", EINVAL);
  }
  return TUL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Handler operations

int startread(tul_format_t *ft) { return setup(ft, TLI_AUDIO_INPUT); }
int startwrite(tul_format_t *ft) { return setup(ft, TLI_AUDIO_OUTPUT); }

size_t read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = priv_of(ft);
  if (len == 0) return 0;
  if (!p->started) {
    int status = layer()->start(p->device, p->io);
    if (status) {
      tli_fail_errno(ft, status, "can not start audio device");
      return 0;  // the stream ends instead of waiting for data that never comes
    }
    p->started = 1;
  }
  pthread_mutex_lock(&p->lock);
  wait_state w = begin_wait(p);
  while (p->filled == 0) {
    if (!wait_for_device(ft, p, &w)) {
      pthread_mutex_unlock(&p->lock);
      return 0;
    }
  }
  size_t n = std::min(len, p->filled);
  if (n >= p->channels) n -= n % p->channels;
  uint64_t clips = 0;
  size_t first = std::min(n, p->ring_size - p->read_index);
  const float *a = p->ring + p->read_index;
  for (size_t i = 0; i < first; ++i) buf[i] = from_float(a[i], clips);
  for (size_t i = first; i < n; ++i) buf[i] = from_float(p->ring[i - first], clips);
  p->read_index = (p->read_index + n) % p->ring_size;
  p->filled -= n;
  uint64_t overruns = p->overruns - p->overruns_reported;
  p->overruns_reported = p->overruns;
  pthread_mutex_unlock(&p->lock);

  ft->clips += clips;
  if (overruns) tli_warn("unhandled buffer overrun.  Data discarded.");
  return n;
}

size_t write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = priv_of(ft);
  pthread_mutex_lock(&p->lock);
  if (!p->started) {
    int status = layer()->start(p->device, p->io);
    if (status) {
      pthread_mutex_unlock(&p->lock);
      tli_fail_errno(ft, status, "can not start audio device");
      return 0;
    }
    p->started = 1;
  }
  uint64_t clips = 0;
  size_t done = 0;
  wait_state w = begin_wait(p);
  while (done < len) {
    size_t room = p->ring_size - 1 - p->filled;
    if (room == 0) {
      if (!wait_for_device(ft, p, &w)) break;
      continue;
    }
    size_t n = std::min(room, len - done);
    size_t first = std::min(n, p->ring_size - p->write_index);
    float *a = p->ring + p->write_index;
    const tul_sample_t *src = buf + done;
    for (size_t i = 0; i < first; ++i) a[i] = to_float(src[i], clips);
    for (size_t i = first; i < n; ++i) p->ring[i - first] = to_float(src[i], clips);
    p->write_index = (p->write_index + n) % p->ring_size;
    p->filled += n;
    done += n;
  }
  pthread_mutex_unlock(&p->lock);
  ft->clips += clips;
  return done;
}

int stopwrite(tul_format_t *ft) {
  priv_t *p = priv_of(ft);
  int result = TUL_SUCCESS;
  if (p->started) {
    // All queued audio goes to the device before it stops, so the end is heard.
    pthread_mutex_lock(&p->lock);
    wait_state w = begin_wait(p);
    while (p->filled >= p->channels) {
      if (!wait_for_device(ft, p, &w)) {
        if (!tul_get_globals()->interrupted) result = TUL_EOF;
        break;
      }
    }
    pthread_mutex_unlock(&p->lock);
    layer()->stop(p->device, p->io);
  }
  release(p);
  return result;
}

int stopread(tul_format_t *ft) {
  priv_t *p = priv_of(ft);
  if (p->started) layer()->stop(p->device, p->io);  // what is still in the ring is dropped
  release(p);
  return TUL_SUCCESS;
}

}  // namespace

void tli_audio_use_layer(const tli_audio_layer_t *l) { layer_in_use = l; }

const tul_format_handler_t *tli_coreaudio_format_fn(void) {
  static const char *const names[] = {"alsa", "coreaudio", nullptr};
  // The device settles the encoding when it is opened; what is listed is only asked for.
  static const unsigned write_encodings[] = {TUL_ENCODING_FLOAT, 32, 0, TUL_ENCODING_SIGNED, 32, 16, 0, 0};
  static const tul_format_handler_t handler = {
      .description = "ALSA audio device driver",
      .names = names,
      .flags = TUL_FILE_NO_STDIO | TUL_FILE_DEVICE,
      .startread = startread,
      .read = read,
      .stopread = stopread,
      .startwrite = startwrite,
      .write = write,
      .stopwrite = stopwrite,
      .write_encodings = write_encodings,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
