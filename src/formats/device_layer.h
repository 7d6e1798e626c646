// The audio device layer under the device handler: a small hardware interface in the shape the
// handler was written against (a list of devices with names, a default device per direction,
// each device's stream format, the size of the buffers exchanged per callback, an I/O callback
// that is registered, started and stopped). device_layer_alsa.cpp implements it over ALSA.
//
// A registered callback runs on a thread of the layer (one per started registration), never on
// the caller's thread. Every function returns 0 on success and a positive system error number
// otherwise; none of them prints anything. A failure's own words from the system underneath
// are kept for the thread that called: `error_text`.
#pragma once

#include <cstddef>
#include <cstdint>

// A device of the list; 0 is no device.
typedef uint32_t tli_audio_device_t;

typedef enum { TLI_AUDIO_OUTPUT = 0, TLI_AUDIO_INPUT = 1 } tli_audio_direction_t;

// Sample formats of a device (bits of tli_audio_stream_format_t.accepted; format_flags holds
// the one in use). Whatever the device takes, callbacks always exchange 32-bit floats, full
// scale +-1: the layer converts to and from the device's own samples.
#define TLI_AUDIO_FORMAT_IS_FLOAT 1u  // 32-bit floats
#define TLI_AUDIO_FORMAT_S32 2u       // signed 32-bit integers
#define TLI_AUDIO_FORMAT_S16 4u       // signed 16-bit integers

typedef struct tli_audio_stream_format_t {
  double sample_rate;
  uint32_t format_flags;  // one TLI_AUDIO_FORMAT_ bit
  uint32_t channels_per_frame;
  uint32_t bits_per_channel;
  uint32_t accepted;  // every sample format the device takes (filled in by the layer)
} tli_audio_stream_format_t;

// One block of interleaved samples handed to or taken from a callback.
typedef struct tli_audio_buffer_t {
  uint32_t channels;   // samples per frame
  uint32_t byte_size;  // bytes of audio in `data`; an output callback lowers it when it has less
  void *data;
} tli_audio_buffer_t;

typedef struct tli_audio_buffer_list_t {
  uint32_t count;
  tli_audio_buffer_t buffers[1];
} tli_audio_buffer_list_t;

// Called on the device's thread: `input` holds captured audio (input registrations), `output`
// is to be filled (output registrations); the other list is null. Returns 0.
typedef int (*tli_audio_io_proc_t)(tli_audio_device_t device, const tli_audio_buffer_list_t *input,
                                   tli_audio_buffer_list_t *output, void *client_data);

// One registered callback of a device.
typedef struct tli_audio_io *tli_audio_io_id_t;

// The operations of a device layer. The device handler uses ALSA's; a test may put another in
// its place.
typedef struct tli_audio_layer_t {
  // The device the system uses when none is named; fails when it cannot be opened.
  int (*default_device)(tli_audio_direction_t direction, tli_audio_device_t *device);
  // With `devices` null, stores the number of devices in *count; otherwise stores up to *count
  // devices and sets *count to the number stored.
  int (*device_list)(tli_audio_device_t *devices, size_t *count);
  // The device's name, NUL-terminated, cut to `size` bytes.
  int (*device_name)(tli_audio_device_t device, char *name, size_t size);
  // A device by the system's own name for it, also one the list does not show (ALSA's
  // "hw:0,0"); fails when the system cannot open it.
  int (*open_named_device)(const char *name, tli_audio_direction_t direction,
                           tli_audio_device_t *device);
  // The format the device works in for the direction (its preferred rate and channel count)
  // and, in `accepted`, the sample formats it takes.
  int (*stream_format)(tli_audio_device_t device, tli_audio_direction_t direction,
                       tli_audio_stream_format_t *format);
  // Asks for a format: the sample format in format_flags exactly (fails when the device does
  // not take it), the nearest rate and channel count the device accepts. Stores what the
  // device took in *format.
  int (*set_stream_format)(tli_audio_device_t device, tli_audio_direction_t direction,
                           tli_audio_stream_format_t *format);
  // Bytes of audio per callback for the direction.
  int (*set_buffer_size)(tli_audio_device_t device, tli_audio_direction_t direction,
                         uint32_t bytes);
  // Registers a callback for one direction of the device, in the format last set for it; the
  // device is not started.
  int (*add_io_proc)(tli_audio_device_t device, tli_audio_direction_t direction,
                     tli_audio_io_proc_t proc, void *client_data, tli_audio_io_id_t *id);
  // Starts calling the callback.
  int (*start)(tli_audio_device_t device, tli_audio_io_id_t id);
  // After it returns the callback is not called again; queued output has been played.
  int (*stop)(tli_audio_device_t device, tli_audio_io_id_t id);
  // Detaches the callback (stopping the device first if needed) and releases the registration.
  int (*remove_io_proc)(tli_audio_device_t device, tli_audio_io_id_t id);
  // False when the registration is not started or its device has failed.
  bool (*is_running)(tli_audio_device_t device, tli_audio_io_id_t id);
  // The system's own words for the last failure on this thread, or "" when it gave none.
  const char *(*error_text)(void);
} tli_audio_layer_t;

// The ALSA layer (device_layer_alsa.cpp). It loads the ALSA library when it is first used;
// while the library cannot be loaded, its operations fail with ELIBACC and `error_text` gives
// the loader's words.
const tli_audio_layer_t *tli_audio_alsa_layer(void);

// The file name under which the ALSA layer loads the library, until it has loaded it; null
// goes back to the system's own (a test names one that does not exist).
void tli_audio_alsa_library(const char *name);

// The layer the device handler uses from now on; null goes back to ALSA's.
void tli_audio_use_layer(const tli_audio_layer_t *layer);
