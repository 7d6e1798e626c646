// The audio device layer under the device handler: a small hardware interface in the shape the
// handler was written against (a list of devices with names, a default device per direction,
// each device's stream format, the size of the buffers exchanged per callback, an I/O callback
// that is registered, started and stopped). device_layer_alsa.cpp implements it over ALSA.
//
// A registered callback runs on a thread of the layer (one per started registration), never on
// the caller's thread. Every function returns 0 on success and a positive system error number
// otherwise; none of them prints anything.
#pragma once

#include <cstddef>
#include <cstdint>

// A device of the list; 0 is no device.
typedef uint32_t tli_audio_device_t;

typedef enum { TLI_AUDIO_OUTPUT = 0, TLI_AUDIO_INPUT = 1 } tli_audio_direction_t;

// Bit of tli_audio_stream_format_t.format_flags: the device exchanges 32-bit floats.
#define TLI_AUDIO_FORMAT_IS_FLOAT 1u

typedef struct tli_audio_stream_format_t {
  double sample_rate;
  uint32_t format_flags;
  uint32_t channels_per_frame;
  uint32_t bits_per_channel;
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

// The device the system uses when none is named; fails when it cannot be opened.
int tli_audio_default_device(tli_audio_direction_t direction, tli_audio_device_t *device);
// With `devices` null, stores the number of devices in *count; otherwise stores up to *count
// devices and sets *count to the number stored.
int tli_audio_device_list(tli_audio_device_t *devices, size_t *count);
// The device's name, NUL-terminated, cut to `size` bytes.
int tli_audio_device_name(tli_audio_device_t device, char *name, size_t size);
// The format the device works in for the direction (its preferred rate and channel count).
int tli_audio_stream_format(tli_audio_device_t device, tli_audio_direction_t direction,
                            tli_audio_stream_format_t *format);
// Bytes of audio per callback for the direction.
int tli_audio_set_buffer_size(tli_audio_device_t device, tli_audio_direction_t direction,
                              uint32_t bytes);
// Registers a callback for one direction of the device; the device is not started.
int tli_audio_add_io_proc(tli_audio_device_t device, tli_audio_direction_t direction,
                          tli_audio_io_proc_t proc, void *client_data, tli_audio_io_id_t *id);
// Starts calling the callback.
int tli_audio_start(tli_audio_device_t device, tli_audio_io_id_t id);
// After it returns the callback is not called again; queued output has been played.
int tli_audio_stop(tli_audio_device_t device, tli_audio_io_id_t id);
// Detaches the callback (stopping the device first if needed) and releases the registration.
int tli_audio_remove_io_proc(tli_audio_device_t device, tli_audio_io_id_t id);
// False when the registration is not started or its device has failed.
bool tli_audio_is_running(tli_audio_device_t device, tli_audio_io_id_t id);
