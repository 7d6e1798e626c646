// The ALSA layer loads its library on first use: while the library cannot be loaded every
// operation fails with ELIBACC and the loader's words, and a later use loads it after all.
#include "tul_i.h"

#include "device_layer.h"
#include "library_environment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

TUL_TEST_LIBRARY_ENVIRONMENT();

namespace {

// One test: once the library is loaded it stays loaded for the whole program.
TEST(AlsaLayer, AMissingLibraryFailsEveryOperationUntilItCanBeLoaded) {
  const tli_audio_layer_t *layer = tli_audio_alsa_layer();
  const char *missing = "libtul-test-no-such-library.so.2";
  tli_audio_alsa_library(missing);

  tli_audio_device_t device = 0;
  EXPECT_EQ(layer->default_device(TLI_AUDIO_OUTPUT, &device), ELIBACC);
  const std::string why = layer->error_text();
  EXPECT_NE(why.find("cannot load the ALSA library"), std::string::npos) << why;
  EXPECT_NE(why.find(missing), std::string::npos) << why;

  size_t count = 0;
  EXPECT_EQ(layer->device_list(nullptr, &count), ELIBACC);
  char name[64];
  EXPECT_EQ(layer->device_name(1, name, sizeof name), ELIBACC);
  EXPECT_EQ(layer->open_named_device("null", TLI_AUDIO_OUTPUT, &device), ELIBACC);
  tli_audio_stream_format_t format{};
  EXPECT_EQ(layer->stream_format(1, TLI_AUDIO_OUTPUT, &format), ELIBACC);
  format.format_flags = TLI_AUDIO_FORMAT_S16;
  EXPECT_EQ(layer->set_stream_format(1, TLI_AUDIO_OUTPUT, &format), ELIBACC);
  EXPECT_EQ(layer->set_buffer_size(1, TLI_AUDIO_OUTPUT, 4096), ELIBACC);
  tli_audio_io_id_t io = nullptr;
  auto proc = [](tli_audio_device_t, const tli_audio_buffer_list_t *, tli_audio_buffer_list_t *,
                 void *) { return 0; };
  EXPECT_EQ(layer->add_io_proc(1, TLI_AUDIO_OUTPUT, proc, nullptr, &io), ELIBACC);
  EXPECT_EQ(io, nullptr);
  EXPECT_EQ(device, 0u);

  // The system's own library: loaded now. ALSA's null PCM needs no hardware; whatever this
  // machine's configuration makes of it, the library is no longer the reason.
  tli_audio_alsa_library(nullptr);
  count = 0;
  EXPECT_EQ(layer->device_list(nullptr, &count), 0);
  EXPECT_GE(count, 1u);  // "default" is always listed
  const int status = layer->open_named_device("null", TLI_AUDIO_OUTPUT, &device);
  EXPECT_NE(status, ELIBACC);
  EXPECT_EQ(std::string(layer->error_text()).find("cannot load"), std::string::npos);
}

}  // namespace
