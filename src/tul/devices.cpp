// Audio devices seen from the front end: the driver and device used when none is named
// (AUDIODRIVER, AUDIODEV, or the first driver that can be opened), the "file name" of a device,
// and the question asked before an existing output file is replaced (--no-clobber).
#define TUL_MODULE "tul"
#include "tul_i.h"
#include "tul_fe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Driver names the front end knows; only those present in the format registry can be used.
const char *const device_drivers[] = {"coreaudio", "pulseaudio", "alsa",  "waveaudio", "sndio",
                                      "oss",       "ossdsp",     "sunau", "ao"};

// The order in which a default is looked for; "ao" only for playback.
const char *const probe_order[] = {"coreaudio", "pulseaudio", "alsa", "waveaudio",
                                   "sndio",     "oss",        "sunau"};

bool is_device_driver(const char *type) {
  for (const char *d : device_drivers)
    if (tli_strcasecmp(type, d) == 0) return true;
  return false;
}

// Why the last driver probed could not be used.
char probe_failure[256];

// The type under which a driver can be used, or null. A handler registered under several
// driver names is known by its own (first) name, so that the default device is named as the
// handler names itself in messages.
const char *try_device(const char *name) {
  const tul_format_handler_t *h = tul_find_format(name, false);
  if (!h) return nullptr;
  tli_debug("Looking for a default device: trying format `%s'", name);
  // A blank stream: only the device name and a zeroed private area.
  tul_format_t ft{};
  ft.filename = const_cast<char *>(device_name(name));
  ft.priv = tli_calloc(1, h->priv_size ? h->priv_size : 1);
  int status = h->startwrite ? h->startwrite(&ft) : TUL_SUCCESS;
  if (status == TUL_SUCCESS && h->stopwrite) h->stopwrite(&ft);
  free(ft.priv);
  if (status != TUL_SUCCESS) {
    tli_debug("format `%s' cannot be used: %s", name, ft.error_text);
    snprintf(probe_failure, sizeof probe_failure, "%s", ft.error_text);
    return nullptr;
  }
  const char *own = h->names && h->names[0] ? h->names[0] : name;
  return is_device_driver(own) ? own : name;
}

}  // namespace

const char *device_name(const char *type) {
  if (!type || !is_device_driver(type)) return nullptr;
  const char *dev = getenv("AUDIODEV");
  return dev && *dev ? dev : "default";  // an empty name selects nothing, so it is not taken
}

const char *set_default_device(file_entry_t *options) {
  if (!options->filetype) {
    const char *driver = getenv("AUDIODRIVER");
    const char *found = nullptr;
    if (driver && *driver) {
      found = driver;
    } else {
      for (const char *name : probe_order)
        if ((found = try_device(name))) break;
      if (!found && file_count > 0) found = try_device("ao");
    }
    if (!found) {
      // A device named by AUDIODEV is what was tried: say which, and why it failed.
      const char *dev = getenv("AUDIODEV");
      if (dev && *dev && probe_failure[0])
        tli_fail("can't open audio device `%s' (named by AUDIODEV): %s", dev, probe_failure);
      tli_fail("Sorry, there is no default audio device configured");
      exit(1);
    }
    options->filetype = tli_strdup(found);
  }
  return device_name(options->filetype);
}

int overwrite_permitted(const char *filename) {
  if (!no_clobber) {
    tli_report("Overwriting `%s'", filename);
    return 1;
  }
  tli_warn("Output file `%s' already exists", filename);
  if (!stdin_is_a_tty) return 0;
  restore_terminal();  // a line of input, echoed: the terminal as the user left it
  for (;;) {
    fprintf(stderr, "%s: overwrite `%s' (y/n)? ", myname, filename);
    fflush(stderr);
    char c;
    if (scanf(" %c%*[^\n]", &c) != 1) return 0;  // end of input refuses
    if (c == 'y' || c == 'Y') return 1;
    if (c == 'n' || c == 'N') return 0;
  }
}
