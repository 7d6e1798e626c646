// The audio device layer of device_layer.h over ALSA. Devices are the PCMs ALSA names in its
// device hints ("default" always first), and any other PCM name ALSA can open. A device takes
// the rate and channel count nearest those asked for, in 32-bit floats or, where it has none
// (most hw: devices), signed 32 or 16-bit samples. A started registration owns an open PCM and
// one thread that moves interleaved samples between the PCM and the registered callback, one
// period per callback, converting them to and from the callback's 32-bit floats.
//
// Some PCMs (a file or the null plugin) never block; the thread then paces itself with the
// monotonic clock, so that such a device takes audio at its own rate like a sound card. Every
// wait is bounded: a PCM that makes no progress for a while counts as failed, and stopping
// never waits for longer than that.
//
// The ALSA library is loaded when the layer is first used, not when the program starts: most
// runs never touch a device, and binding the library's symbols would be most of a short run's
// time. When it cannot be loaded, every operation fails with ELIBACC and the loader's words.
#define TUL_MODULE "alsa"
#include "tul_i.h"

#include "device_layer.h"

#include <alsa/asoundlib.h>
#include <alloca.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

struct tli_audio_io {
  tli_audio_device_t device;
  tli_audio_direction_t direction;
  tli_audio_io_proc_t proc;
  void *client_data;
  char *pcm_name;
  unsigned channels;
  unsigned rate;
  uint32_t sample_format;  // TLI_AUDIO_FORMAT_ bit
  uint32_t buffer_bytes;  // bytes of audio per callback, as asked for

  snd_pcm_t *pcm;
  snd_pcm_uframes_t period_frames;
  snd_pcm_uframes_t buffer_frames;
  float *buf;         // one period, as the callback sees it
  void *device_buf;   // one period in the device's own samples; null for floats
  pthread_t thread;
  bool started;

  pthread_mutex_t lock;  // guards quit and wakes the thread's sleeps
  pthread_cond_t wake;
  bool quit;
  int running;  // atomic: the thread is moving audio
};

namespace {

constexpr size_t max_devices = 1024;         // hints beyond this are ignored
constexpr unsigned max_channels = 1024;
constexpr double preferred_rate = 44100;
constexpr unsigned preferred_channels = 2;
constexpr uint32_t default_buffer_bytes = 8192;
constexpr int pcm_wait_ms = 100;             // one wait for the PCM to become ready
constexpr double stall_seconds = 2.0;        // no progress for this long: the device failed

struct device_entry {
  char *name;
  bool format_known[2];
  tli_audio_stream_format_t format[2];  // as last set
  uint32_t buffer_bytes[2];
};

// The sample formats tried, best first, with their ALSA names.
struct sample_format_entry {
  uint32_t flag;
  snd_pcm_format_t alsa;
  uint32_t bits;
};
constexpr sample_format_entry sample_formats[] = {
    {TLI_AUDIO_FORMAT_IS_FLOAT, SND_PCM_FORMAT_FLOAT, 32},
    {TLI_AUDIO_FORMAT_S32, SND_PCM_FORMAT_S32, 32},
    {TLI_AUDIO_FORMAT_S16, SND_PCM_FORMAT_S16, 16},
};

const sample_format_entry *sample_format_of(uint32_t flag) {
  for (const sample_format_entry &f : sample_formats)
    if (f.flag == flag) return &f;
  return nullptr;
}

// ALSA's own words for the last failure of the thread that uses the layer.
char last_error[256];

// The ALSA functions the layer calls, with the symbol version the headers bind them to where
// the library keeps older versions under the same name (null: the only one).
#define TLI_ALSA_FUNCTIONS(X)                                           \
  X(snd_lib_error_set_handler, nullptr)                                 \
  X(snd_strerror, nullptr)                                              \
  X(snd_device_name_hint, nullptr)                                      \
  X(snd_device_name_get_hint, nullptr)                                  \
  X(snd_device_name_free_hint, nullptr)                                 \
  X(snd_pcm_open, nullptr)                                              \
  X(snd_pcm_close, nullptr)                                             \
  X(snd_pcm_prepare, nullptr)                                           \
  X(snd_pcm_start, nullptr)                                             \
  X(snd_pcm_drain, nullptr)                                             \
  X(snd_pcm_state, nullptr)                                             \
  X(snd_pcm_wait, nullptr)                                              \
  X(snd_pcm_recover, nullptr)                                           \
  X(snd_pcm_readi, nullptr)                                             \
  X(snd_pcm_writei, nullptr)                                            \
  X(snd_pcm_hw_params_sizeof, nullptr)                                  \
  X(snd_pcm_hw_params, nullptr)                                         \
  X(snd_pcm_hw_params_any, nullptr)                                     \
  X(snd_pcm_hw_params_set_access, nullptr)                              \
  X(snd_pcm_hw_params_test_format, nullptr)                             \
  X(snd_pcm_hw_params_set_format, nullptr)                              \
  X(snd_pcm_hw_params_set_channels, nullptr)                            \
  X(snd_pcm_hw_params_set_rate, nullptr)                                \
  X(snd_pcm_hw_params_set_channels_near, "ALSA_0.9.0rc4")               \
  X(snd_pcm_hw_params_set_rate_near, "ALSA_0.9.0rc4")                   \
  X(snd_pcm_hw_params_set_period_size_near, "ALSA_0.9.0rc4")            \
  X(snd_pcm_hw_params_set_buffer_size_near, "ALSA_0.9.0rc4")            \
  X(snd_pcm_hw_params_get_period_size, "ALSA_0.9.0rc4")                 \
  X(snd_pcm_hw_params_get_buffer_size, "ALSA_0.9.0rc4")                 \
  X(snd_pcm_sw_params_sizeof, nullptr)                                  \
  X(snd_pcm_sw_params, nullptr)                                         \
  X(snd_pcm_sw_params_current, nullptr)                                 \
  X(snd_pcm_sw_params_set_start_threshold, nullptr)                     \
  X(snd_pcm_sw_params_set_avail_min, nullptr)

struct alsa_functions {
#define TLI_ALSA_POINTER(name, version) decltype(&::name) name;
  TLI_ALSA_FUNCTIONS(TLI_ALSA_POINTER)
#undef TLI_ALSA_POINTER
};
alsa_functions alsa;

#ifndef TUL_ALSA_LIBRARY
#define TUL_ALSA_LIBRARY "libasound.so.2"
#endif
const char *library_name = TUL_ALSA_LIBRARY;
pthread_mutex_t load_lock = PTHREAD_MUTEX_INITIALIZER;
bool loaded;

// ALSA's parameter blocks have no size in its headers: they live on the caller's stack, as
// the library's own allocation macros put them.
#define alsa_params_alloca(ptr, type)                     \
  do {                                                    \
    (ptr) = (type##_t *)alloca(alsa.type##_sizeof());     \
    memset((ptr), 0, alsa.type##_sizeof());               \
  } while (0)

// The function `name` in the version given, else (a library without symbol versions) the
// only one; null when the library has none.
void *lookup(void *handle, const char *name, const char *version) {
  void *f = version ? dlvsym(handle, name, version) : nullptr;
  return f ? f : dlsym(handle, name);
}

// Loads the library and all its functions the first time it succeeds; false (with the
// loader's words in last_error) while it cannot. A library that lacks a function is not used.
bool load_alsa(void) {
  pthread_mutex_lock(&load_lock);
  if (!loaded) {
    // Global, as a linked library would be: ALSA's plugins may expect its symbols there.
    void *handle = dlopen(library_name, RTLD_NOW | RTLD_GLOBAL);
    bool complete = handle != nullptr;
    alsa_functions found{};
#define TLI_ALSA_LOOKUP(name, version)                                  \
    if (complete) {                                                     \
      void *f = lookup(handle, #name, version);                         \
      found.name = reinterpret_cast<decltype(found.name)>(f);           \
      complete = f != nullptr;                                          \
    }
    TLI_ALSA_FUNCTIONS(TLI_ALSA_LOOKUP)
#undef TLI_ALSA_LOOKUP
    if (complete) {
      alsa = found;
      loaded = true;
    } else {
      const char *why = dlerror();
      snprintf(last_error, sizeof last_error, "cannot load the ALSA library: %s",
               why ? why : library_name);
      if (handle) dlclose(handle);
    }
  }
  const bool ok = loaded;
  pthread_mutex_unlock(&load_lock);
  return ok;
}

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
device_entry *table;
size_t table_count;
bool table_built;
pthread_t caller_thread;  // the thread that built the table: ALSA's own messages go to debug

double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

struct timespec deadline_after(double seconds) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  double whole = std::floor(seconds);
  t.tv_sec += (time_t)whole;
  t.tv_nsec += (long)((seconds - whole) * 1e9);
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// ALSA reports problems on standard error by default, many of them expected (cards that are
// absent while the device hints are gathered); here they are the most detailed debug messages,
// shown only from the thread that uses the layer (the device threads must not print).
void alsa_error_handler(const char *file, int line, const char *function, int err, const char *fmt,
                        ...) {
  (void)file;
  (void)line;
  if (!pthread_equal(pthread_self(), caller_thread)) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  snprintf(last_error, sizeof last_error, "%s", text);
  if (err)
    tli_debug_most("%s: %s: %s", function ? function : "ALSA", text, alsa.snd_strerror(err));
  else
    tli_debug_most("%s: %s", function ? function : "ALSA", text);
}

bool has_device(const char *name) {
  for (size_t i = 0; i < table_count; ++i)
    if (strcmp(table[i].name, name) == 0) return true;
  return false;
}

void add_device(const char *name) {
  if (!name || !*name || table_count >= max_devices || has_device(name)) return;
  table = (device_entry *)tli_realloc(table, (table_count + 1) * sizeof *table);
  device_entry *e = &table[table_count++];
  memset(e, 0, sizeof *e);
  e->name = tli_strdup(name);
}

// Called with table_lock held.
void build_table(void) {
  if (table_built) return;
  table_built = true;
  caller_thread = pthread_self();
  alsa.snd_lib_error_set_handler(alsa_error_handler);
  add_device("default");
  void **hints = nullptr;
  if (alsa.snd_device_name_hint(-1, "pcm", &hints) == 0 && hints) {
    for (void **h = hints; *h; ++h) {
      char *name = alsa.snd_device_name_get_hint(*h, "NAME");
      add_device(name);
      free(name);
    }
    alsa.snd_device_name_free_hint(hints);
  }
}

device_entry *find_entry(tli_audio_device_t device) {
  build_table();
  if (device == 0 || device > table_count) return nullptr;
  return &table[device - 1];
}

snd_pcm_stream_t stream_of(tli_audio_direction_t direction) {
  return direction == TLI_AUDIO_INPUT ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

int error_number(int alsa_status) { return alsa_status < 0 ? -alsa_status : EIO; }

// What the device offers: the sample formats it takes and its preferred rate and channel
// count (those nearest 44100 Hz stereo).
int query_format(const char *name, tli_audio_direction_t direction,
                 tli_audio_stream_format_t *format) {
  snd_pcm_t *pcm;
  last_error[0] = '\0';
  int err = alsa.snd_pcm_open(&pcm, name, stream_of(direction), SND_PCM_NONBLOCK);
  if (err < 0) return error_number(err);
  snd_pcm_hw_params_t *hw;
  alsa_params_alloca(hw, snd_pcm_hw_params);
  unsigned channels = preferred_channels, rate = (unsigned)preferred_rate;
  memset(format, 0, sizeof *format);
  err = alsa.snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  for (const sample_format_entry &f : sample_formats)
    if (err >= 0 && alsa.snd_pcm_hw_params_test_format(pcm, hw, f.alsa) == 0) {
      format->accepted |= f.flag;
      if (!format->format_flags) format->format_flags = f.flag, format->bits_per_channel = f.bits;
    }
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_channels_near(pcm, hw, &channels);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  alsa.snd_pcm_close(pcm);
  if (err < 0) return error_number(err);
  if (channels == 0 || channels > max_channels || rate == 0) return EINVAL;
  format->sample_rate = rate;
  format->channels_per_frame = channels;
  return 0;
}

// Settles the format asked for: its sample format exactly, the nearest channel count, then the
// nearest rate at that count.
int negotiate_format(const char *name, tli_audio_direction_t direction,
                     tli_audio_stream_format_t *format) {
  const sample_format_entry *f = sample_format_of(format->format_flags);
  if (!f) return EINVAL;
  snd_pcm_t *pcm;
  last_error[0] = '\0';
  int err = alsa.snd_pcm_open(&pcm, name, stream_of(direction), SND_PCM_NONBLOCK);
  if (err < 0) return error_number(err);
  snd_pcm_hw_params_t *hw;
  alsa_params_alloca(hw, snd_pcm_hw_params);
  double asked_rate = format->sample_rate;
  unsigned channels = format->channels_per_frame ? format->channels_per_frame : preferred_channels;
  unsigned rate = asked_rate >= 1 && asked_rate < 4294967295.0 ? (unsigned)std::lround(asked_rate)
                                                                : (unsigned)preferred_rate;
  err = alsa.snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_format(pcm, hw, f->alsa);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_channels_near(pcm, hw, &channels);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  alsa.snd_pcm_close(pcm);
  if (err < 0) return error_number(err);
  if (channels == 0 || channels > max_channels || rate == 0) return EINVAL;
  format->channels_per_frame = channels;
  // A rate the device takes as asked keeps its fraction (the PCM counts whole hertz).
  if (!(std::fabs(asked_rate - rate) < 0.5)) format->sample_rate = rate;
  format->bits_per_channel = f->bits;
  return 0;
}

// Device samples <-> the callback's floats, full scale +-1; out-of-range floats clamp.
template <class T> T sample_from_float(float f) {
  constexpr double scale = (double)((uint64_t)1 << (8 * sizeof(T) - 1));
  double x = std::nearbyint((double)f * scale);
  if (x >= scale) return (T)(scale - 1);
  if (x <= -scale) return (T)(-scale);
  return x == x ? (T)x : (T)0;
}

template <class T> void to_device(const float *in, void *out, size_t n) {
  T *o = static_cast<T *>(out);
  for (size_t i = 0; i < n; ++i) o[i] = sample_from_float<T>(in[i]);
}

template <class T> void from_device(const void *in, float *out, size_t n) {
  constexpr double scale = 1.0 / (double)((uint64_t)1 << (8 * sizeof(T) - 1));
  const T *s = static_cast<const T *>(in);
  for (size_t i = 0; i < n; ++i) out[i] = (float)((double)s[i] * scale);
}

size_t sample_bytes(const tli_audio_io *io) {
  return io->sample_format == TLI_AUDIO_FORMAT_S16 ? 2 : 4;
}

bool should_quit(tli_audio_io *io) {
  pthread_mutex_lock(&io->lock);
  bool quit = io->quit;
  pthread_mutex_unlock(&io->lock);
  return quit;
}

// Sleeps for up to `seconds`; a stop request ends the sleep.
void nap(tli_audio_io *io, double seconds) {
  if (!(seconds > 0)) return;
  struct timespec until = deadline_after(seconds);
  pthread_mutex_lock(&io->lock);
  while (!io->quit && pthread_cond_timedwait(&io->wake, &io->lock, &until) == 0) {
  }
  pthread_mutex_unlock(&io->lock);
}

// Writes n frames of the period buffer; false when the PCM failed or made no progress.
bool write_frames(tli_audio_io *io, size_t n) {
  const size_t count = n * io->channels;
  if (io->sample_format == TLI_AUDIO_FORMAT_S16)
    to_device<int16_t>(io->buf, io->device_buf, count);
  else if (io->sample_format == TLI_AUDIO_FORMAT_S32)
    to_device<int32_t>(io->buf, io->device_buf, count);
  const char *p = static_cast<const char *>(io->device_buf ? io->device_buf : io->buf);
  const size_t frame_bytes = io->channels * sample_bytes(io);
  double progress = now_seconds();
  while (n) {
    snd_pcm_sframes_t r = alsa.snd_pcm_writei(io->pcm, p, n);
    if (r > 0) {
      p += (size_t)r * frame_bytes;
      n -= (size_t)r;
      progress = now_seconds();
    } else if (r == 0 || r == -EAGAIN) {
      if (now_seconds() - progress > stall_seconds) return false;
      alsa.snd_pcm_wait(io->pcm, pcm_wait_ms);
    } else if (alsa.snd_pcm_recover(io->pcm, (int)r, 1) < 0) {
      return false;
    }
  }
  return true;
}

// Reads up to one period; 0 when asked to stop, negative when the PCM failed.
long read_frames(tli_audio_io *io) {
  double progress = now_seconds();
  for (;;) {
    if (should_quit(io)) return 0;
    snd_pcm_sframes_t r =
        alsa.snd_pcm_readi(io->pcm, io->device_buf ? io->device_buf : io->buf, io->period_frames);
    if (r > 0) {
      const size_t count = (size_t)r * io->channels;
      if (io->sample_format == TLI_AUDIO_FORMAT_S16)
        from_device<int16_t>(io->device_buf, io->buf, count);
      else if (io->sample_format == TLI_AUDIO_FORMAT_S32)
        from_device<int32_t>(io->device_buf, io->buf, count);
      return (long)r;
    }
    if (r == 0 || r == -EAGAIN) {
      if (now_seconds() - progress > stall_seconds) return -1;
      alsa.snd_pcm_wait(io->pcm, pcm_wait_ms);
    } else {
      // An overrun or a suspend: prepare again and restart the capture.
      if (alsa.snd_pcm_recover(io->pcm, (int)r, 1) < 0) return -1;
      if (alsa.snd_pcm_state(io->pcm) == SND_PCM_STATE_PREPARED && alsa.snd_pcm_start(io->pcm) < 0) return -1;
    }
  }
}

void *device_thread(void *arg) {
  tli_audio_io *io = (tli_audio_io *)arg;
  const bool output = io->direction == TLI_AUDIO_OUTPUT;
  const size_t frame_bytes = (size_t)io->channels * sizeof(float);
  const double rate = io->rate;
  // A PCM that does not block is given audio no faster than it plays (output may run ahead by
  // about its own buffer) or captures it.
  const double slack = (double)(io->buffer_frames + io->period_frames) / rate;
  const double ahead_allowed = output ? slack : 0;
  double t0 = now_seconds();
  uint64_t frames = 0;
  tli_audio_buffer_list_t list;
  list.count = 1;

  while (!should_quit(io)) {
    size_t n;
    if (output) {
      list.buffers[0] = {io->channels, (uint32_t)(io->period_frames * frame_bytes), io->buf};
      io->proc(io->device, nullptr, &list, io->client_data);
      size_t bytes = list.buffers[0].byte_size;
      if (bytes > io->period_frames * frame_bytes) bytes = io->period_frames * frame_bytes;
      n = bytes / frame_bytes;
      if (n == 0) {  // nothing queued: look again a little later
        nap(io, (double)io->period_frames / rate / 4);
        continue;
      }
      if (!write_frames(io, n)) break;
    } else {
      memset(io->buf, 0, io->period_frames * frame_bytes);
      long got = read_frames(io);
      if (got < 0) break;
      if (got == 0) continue;
      n = (size_t)got;
      list.buffers[0] = {io->channels, (uint32_t)(n * frame_bytes), io->buf};
      io->proc(io->device, &list, nullptr, io->client_data);
    }
    frames += n;
    double ahead = t0 + (double)frames / rate - now_seconds();
    if (ahead < -slack) {
      t0 -= ahead;  // fell behind (nothing to play, a slow system): the clock restarts here
    } else if (ahead > ahead_allowed) {
      nap(io, ahead - ahead_allowed);
    }
  }
  __atomic_store_n(&io->running, 0, __ATOMIC_RELEASE);
  return nullptr;
}

void close_pcm(tli_audio_io *io) {
  if (io->pcm) alsa.snd_pcm_close(io->pcm);
  io->pcm = nullptr;
  free(io->buf);
  io->buf = nullptr;
  free(io->device_buf);
  io->device_buf = nullptr;
}

int open_pcm(tli_audio_io *io) {
  const sample_format_entry *f = sample_format_of(io->sample_format);
  if (!f) return EINVAL;
  last_error[0] = '\0';
  int err = alsa.snd_pcm_open(&io->pcm, io->pcm_name, stream_of(io->direction), SND_PCM_NONBLOCK);
  if (err < 0) {
    io->pcm = nullptr;
    return error_number(err);
  }
  snd_pcm_hw_params_t *hw;
  alsa_params_alloca(hw, snd_pcm_hw_params);
  snd_pcm_uframes_t period = io->buffer_bytes / (io->channels * sizeof(float));
  if (period < 16) period = 16;
  if (period > 65536) period = 65536;
  snd_pcm_uframes_t buffer = period * 4;
  err = alsa.snd_pcm_hw_params_any(io->pcm, hw);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_access(io->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_format(io->pcm, hw, f->alsa);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_channels(io->pcm, hw, io->channels);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_rate(io->pcm, hw, io->rate, 0);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_period_size_near(io->pcm, hw, &period, nullptr);
  if (err >= 0) err = alsa.snd_pcm_hw_params_set_buffer_size_near(io->pcm, hw, &buffer);
  if (err >= 0) err = alsa.snd_pcm_hw_params(io->pcm, hw);
  if (err >= 0) err = alsa.snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  if (err >= 0) err = alsa.snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  if (err >= 0 && (period == 0 || period > (1u << 20) || buffer < period)) err = -EINVAL;
  if (err >= 0) {
    snd_pcm_sw_params_t *sw;
    alsa_params_alloca(sw, snd_pcm_sw_params);
    err = alsa.snd_pcm_sw_params_current(io->pcm, sw);
    if (err >= 0)
      err = alsa.snd_pcm_sw_params_set_start_threshold(
          io->pcm, sw, io->direction == TLI_AUDIO_OUTPUT ? period : 1);
    if (err >= 0) err = alsa.snd_pcm_sw_params_set_avail_min(io->pcm, sw, period);
    if (err >= 0) err = alsa.snd_pcm_sw_params(io->pcm, sw);
  }
  if (err >= 0) err = alsa.snd_pcm_prepare(io->pcm);
  if (err >= 0 && io->direction == TLI_AUDIO_INPUT) err = alsa.snd_pcm_start(io->pcm);
  if (err < 0) {
    close_pcm(io);
    return error_number(err);
  }
  io->period_frames = period;
  io->buffer_frames = buffer;
  io->buf = (float *)tli_calloc(period * io->channels, sizeof(float));
  if (io->sample_format != TLI_AUDIO_FORMAT_IS_FLOAT)
    io->device_buf = tli_calloc(period * io->channels, sample_bytes(io));
  return 0;
}

// Lets queued output play out, for no longer than the PCM's buffer lasts (plus a margin).
void drain_output(tli_audio_io *io) {
  int err = alsa.snd_pcm_drain(io->pcm);
  if (err != -EAGAIN) return;
  double until = now_seconds() + (double)io->buffer_frames / io->rate + 1.0;
  while (alsa.snd_pcm_state(io->pcm) == SND_PCM_STATE_DRAINING && now_seconds() < until) {
    struct timespec t = {0, 10000000L};
    nanosleep(&t, nullptr);
  }
}

int alsa_default_device(tli_audio_direction_t direction, tli_audio_device_t *device) {
  if (!load_alsa()) return ELIBACC;
  pthread_mutex_lock(&table_lock);
  build_table();
  pthread_mutex_unlock(&table_lock);
  snd_pcm_t *pcm;
  last_error[0] = '\0';
  int err = alsa.snd_pcm_open(&pcm, "default", stream_of(direction), SND_PCM_NONBLOCK);
  if (err < 0) return error_number(err);
  alsa.snd_pcm_close(pcm);
  *device = 1;  // "default" is always the first device
  return 0;
}

int alsa_device_list(tli_audio_device_t *devices, size_t *count) {
  if (!load_alsa()) return ELIBACC;
  pthread_mutex_lock(&table_lock);
  build_table();
  size_t n = devices ? std::min(*count, table_count) : table_count;
  for (size_t i = 0; devices && i < n; ++i) devices[i] = (tli_audio_device_t)(i + 1);
  *count = n;
  pthread_mutex_unlock(&table_lock);
  return 0;
}

int alsa_device_name(tli_audio_device_t device, char *name, size_t size) {
  if (!load_alsa()) return ELIBACC;
  pthread_mutex_lock(&table_lock);
  device_entry *e = find_entry(device);
  int status = e && size ? 0 : EINVAL;
  if (!status) snprintf(name, size, "%s", e->name);
  pthread_mutex_unlock(&table_lock);
  return status;
}

int alsa_stream_format(tli_audio_device_t device, tli_audio_direction_t direction,
                            tli_audio_stream_format_t *format) {
  if (!load_alsa()) return ELIBACC;
  pthread_mutex_lock(&table_lock);
  device_entry *e = find_entry(device);
  int status = e ? query_format(e->name, direction, format) : EINVAL;
  pthread_mutex_unlock(&table_lock);
  return status;
}

int alsa_set_stream_format(tli_audio_device_t device, tli_audio_direction_t direction,
                           tli_audio_stream_format_t *format) {
  if (!load_alsa()) return ELIBACC;
  pthread_mutex_lock(&table_lock);
  device_entry *e = find_entry(device);
  int status = e ? negotiate_format(e->name, direction, format) : EINVAL;
  if (!status) {
    e->format[direction] = *format;
    e->format_known[direction] = true;
  }
  pthread_mutex_unlock(&table_lock);
  return status;
}

int alsa_open_named_device(const char *name, tli_audio_direction_t direction,
                           tli_audio_device_t *device) {
  if (!load_alsa()) return ELIBACC;
  if (!name || !*name) return EINVAL;
  pthread_mutex_lock(&table_lock);
  build_table();
  pthread_mutex_unlock(&table_lock);
  snd_pcm_t *pcm;
  last_error[0] = '\0';
  int err = alsa.snd_pcm_open(&pcm, name, stream_of(direction), SND_PCM_NONBLOCK);
  if (err < 0) return error_number(err);
  alsa.snd_pcm_close(pcm);
  pthread_mutex_lock(&table_lock);
  add_device(name);
  int status = ENOSPC;  // the table is full
  for (size_t i = 0; i < table_count && status; ++i)
    if (strcmp(table[i].name, name) == 0) {
      *device = (tli_audio_device_t)(i + 1);
      status = 0;
    }
  pthread_mutex_unlock(&table_lock);
  return status;
}

int alsa_set_buffer_size(tli_audio_device_t device, tli_audio_direction_t direction,
                              uint32_t bytes) {
  if (!load_alsa()) return ELIBACC;
  pthread_mutex_lock(&table_lock);
  device_entry *e = find_entry(device);
  if (e) e->buffer_bytes[direction] = bytes;
  pthread_mutex_unlock(&table_lock);
  return e ? 0 : EINVAL;
}

int alsa_add_io_proc(tli_audio_device_t device, tli_audio_direction_t direction,
                          tli_audio_io_proc_t proc, void *client_data, tli_audio_io_id_t *id) {
  if (!load_alsa()) return ELIBACC;
  pthread_mutex_lock(&table_lock);
  device_entry *e = find_entry(device);
  int status = e && proc ? 0 : EINVAL;
  tli_audio_stream_format_t format;
  if (!status) {
    if (e->format_known[direction])
      format = e->format[direction];
    else
      status = query_format(e->name, direction, &format);
  }
  if (!status && !sample_format_of(format.format_flags)) status = EINVAL;
  tli_audio_io *io = nullptr;
  if (!status) {
    io = (tli_audio_io *)tli_calloc(1, sizeof *io);
    io->device = device;
    io->direction = direction;
    io->proc = proc;
    io->client_data = client_data;
    io->pcm_name = tli_strdup(e->name);
    io->channels = format.channels_per_frame;
    io->rate = (unsigned)std::lround(format.sample_rate);
    io->sample_format = format.format_flags;
    io->buffer_bytes = e->buffer_bytes[direction] ? e->buffer_bytes[direction] : default_buffer_bytes;
  }
  pthread_mutex_unlock(&table_lock);
  if (status) return status;

  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  ok = ok && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
  ok = ok && pthread_cond_init(&io->wake, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!ok || pthread_mutex_init(&io->lock, nullptr) != 0) {
    if (ok) pthread_cond_destroy(&io->wake);
    free(io->pcm_name);
    free(io);
    return EAGAIN;
  }
  *id = io;
  return 0;
}

int alsa_start(tli_audio_device_t device, tli_audio_io_id_t io) {
  if (!io || io->device != device) return EINVAL;
  if (io->started) return 0;
  int status = open_pcm(io);
  if (status) return status;
  io->quit = false;
  __atomic_store_n(&io->running, 1, __ATOMIC_RELEASE);
  // Signals are for the processing thread: the device thread blocks them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  status = pthread_create(&io->thread, nullptr, device_thread, io);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (status) {
    __atomic_store_n(&io->running, 0, __ATOMIC_RELEASE);
    close_pcm(io);
    return status;
  }
  io->started = true;
  return 0;
}

int alsa_stop(tli_audio_device_t device, tli_audio_io_id_t io) {
  if (!io || io->device != device || !io->started) return EINVAL;
  pthread_mutex_lock(&io->lock);
  io->quit = true;
  pthread_cond_signal(&io->wake);
  pthread_mutex_unlock(&io->lock);
  pthread_join(io->thread, nullptr);
  io->started = false;
  if (io->direction == TLI_AUDIO_OUTPUT) drain_output(io);
  close_pcm(io);
  return 0;
}

int alsa_remove_io_proc(tli_audio_device_t device, tli_audio_io_id_t io) {
  if (!io || io->device != device) return EINVAL;
  if (io->started) alsa_stop(device, io);
  pthread_cond_destroy(&io->wake);
  pthread_mutex_destroy(&io->lock);
  free(io->pcm_name);
  free(io);
  return 0;
}

bool alsa_is_running(tli_audio_device_t device, tli_audio_io_id_t io) {
  return io && io->device == device && io->started &&
         __atomic_load_n(&io->running, __ATOMIC_ACQUIRE) != 0;
}

const char *alsa_error_text(void) { return last_error; }

}  // namespace

void tli_audio_alsa_library(const char *name) {
  pthread_mutex_lock(&load_lock);
  library_name = name ? name : TUL_ALSA_LIBRARY;
  pthread_mutex_unlock(&load_lock);
}

const tli_audio_layer_t *tli_audio_alsa_layer(void) {
  static const tli_audio_layer_t layer = {
      .default_device = alsa_default_device,
      .device_list = alsa_device_list,
      .device_name = alsa_device_name,
      .open_named_device = alsa_open_named_device,
      .stream_format = alsa_stream_format,
      .set_stream_format = alsa_set_stream_format,
      .set_buffer_size = alsa_set_buffer_size,
      .add_io_proc = alsa_add_io_proc,
      .start = alsa_start,
      .stop = alsa_stop,
      .remove_io_proc = alsa_remove_io_proc,
      .is_running = alsa_is_running,
      .error_text = alsa_error_text,
  };
  return &layer;
}
