// Minimal stand-ins for the front-end hooks declared in tul_fe.h, so that the program works
// before the modules that own them exist:
//   progress.cpp  update_status, install_signal_handlers, setup_interactive, restore_terminal
//   devices.cpp   set_default_device, device_name, overwrite_permitted
// Every definition here is weak: when one of those files lands, its definitions replace these
// (nothing else needs to change), and the corresponding part of this file can then be deleted.
#define TUL_MODULE "tul"
#include "tul_i.h"
#include "tul_fe.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TUL_WEAK __attribute__((weak))

// ---------------------------------------------------------------------------
// Progress (replaced by progress.cpp)

TUL_WEAK int update_status(bool all_done, void *client_data) {
  (void)all_done;
  (void)client_data;
  return user_abort ? -1 : 0;
}

static void default_sigint(int sig) {
  (void)sig;
  user_abort = 1;
}

TUL_WEAK void install_signal_handlers(void) {
  signal(SIGINT, default_sigint);
  signal(SIGTERM, default_sigint);
}

TUL_WEAK void setup_interactive(void) {
  if (interactive && !stdin_is_a_tty) {
    tli_warn("Standard input has to be a terminal for interactive mode");
    interactive = false;
  }
}

TUL_WEAK void restore_terminal(void) {}

// ---------------------------------------------------------------------------
// Devices (replaced by devices.cpp)

static const char *const device_drivers[] = {"coreaudio", "pulseaudio", "alsa", "waveaudio", "sndio",
                                             "oss",       "ossdsp",     "sunau", "ao"};

TUL_WEAK const char *device_name(const char *type) {
  if (!type) return nullptr;
  for (const char *d : device_drivers)
    if (strcmp(type, d) == 0) {
      const char *dev = getenv("AUDIODEV");
      return dev && *dev ? dev : "default";
    }
  return nullptr;
}

TUL_WEAK const char *set_default_device(file_entry_t *options) {
  if (!options->filetype) {
    const char *driver = getenv("AUDIODRIVER");
    if (!driver || !*driver) {
      tli_fail("Sorry, there is no default audio device configured");
      exit(1);
    }
    options->filetype = tli_strdup(driver);
  }
  return device_name(options->filetype);
}

TUL_WEAK int overwrite_permitted(const char *filename) {
  if (!no_clobber) {
    tli_report("Overwriting `%s'", filename);
    return 1;
  }
  tli_warn("Output file `%s' already exists", filename);
  return 0;
}
