// Nibble-stream ADPCM: one 4-bit code per sample, two per byte with the first in the high
// nibble, no block headers. Serves the OKI/Dialogic `vox` and raw IMA `ima` types (and the
// Creative ADPCM of VOC files through their own setups).
#define TUL_MODULE "adpcms"
#include "tul_i.h"

#include "adpcm.h"

namespace {

// The Dialogic step table scaled by 16, so that results land on a 12-bit grid.
const int oki_steps[49] = {256,   272,   304,   336,   368,   400,   448,   496,   544,   592,
                           656,   720,   800,   880,   960,   1056,  1168,  1280,  1408,  1552,
                           1712,  1888,  2080,  2288,  2512,  2768,  3040,  3344,  3680,  4048,
                           4464,  4912,  5392,  5936,  6528,  7184,  7904,  8704,  9568,  10528,
                           11584, 12736, 14016, 15408, 16960, 18656, 20512, 22576, 24832};

}  // namespace

// The 8 is the sign bit of a code, which leaves bits 0 to 2 for the magnitude; the mask ~0 keeps
// every bit of a delta.
const tli_adpcm_setup_t tli_adpcm_ima_setup = {88, 8, 2, tli_ima_steps.data(),
                                               tli_adpcm_index_changes.data(), ~0};
// The first number is the highest step index, not a count: 48 for the 49 entries of oki_steps. The
// mask ~15 clears the low four bits of each delta.
const tli_adpcm_setup_t tli_adpcm_oki_setup = {48, 8, 2, oki_steps,
                                               tli_adpcm_index_changes.data(), ~15};

// The setup is copied, but its table pointers still refer to the caller's tables, which must
// outlive the state.
void tli_adpcm_init(tli_adpcm_t *state, const tli_adpcm_setup_t *setup, int first_output) {
  state->setup = *setup;
  state->last_output = first_output;
  state->step_index = 0;
  state->errors = 0;
}

void tli_adpcm_reset(tli_adpcm_t *state, tul_encoding_t encoding) {
  tli_adpcm_init(state, encoding == TUL_ENCODING_OKI_ADPCM ? &tli_adpcm_oki_setup : &tli_adpcm_ima_setup,
                 0);
}

int tli_adpcm_decode(int code, tli_adpcm_t *p) {
  const tli_adpcm_setup_t &s = p->setup;
  int magnitude = code & (s.sign - 1);
  int step = s.steps[p->step_index];
  // This is (magnitude + 1/2) * step / 4 in integers, masked before the sign is applied. With the
  // OKI setup at step 272, code 1 gives 3 * 272 >> 3 = 102, masked to 96, and code 9 gives -96.
  int delta = (((2 * magnitude + 1) * step) >> (s.shift + 1)) & s.mask;
  int value = p->last_output + ((code & s.sign) ? -delta : delta);
  if (value < -32768 || value > 32767) {
    // The grace is the delta of a zero magnitude. Encoding 32767 when the last output is already
    // 32767 yields code 0 and overshoots by just that much, so such values are clamped without
    // counting as errors.
    int grace = (step >> (s.shift + 1)) & s.mask;
    int limited = value < -32768 ? -32768 : 32767;
    if (value < -32768 - grace || value > 32767 + grace) {
      tli_debug_most("code=%i step=%i grace=%i s=%i", code & (2 * s.sign - 1), step, grace, value);
      p->errors++;
    }
    value = limited;
  }
  // The index moves only after the current step has been used, and is clamped to stay inside the
  // step table.
  int index = p->step_index + s.changes[magnitude];
  p->step_index = index < 0 ? 0 : index > s.max_step_index ? s.max_step_index : index;
  p->last_output = value;
  return value;
}

int tli_adpcm_encode(int sample, tli_adpcm_t *p) {
  const tli_adpcm_setup_t &s = p->setup;
  int delta = sample - p->last_output;
  int sign = 0;
  if (delta < 0) {
    sign = s.sign;
    delta = -delta;
  }
  // Truncation suits the half step that decoding adds: at step 256 a difference of 100 gives 400 /
  // 256 = 1, which decodes to 96. A difference of 600 gives 9, capped at 7 to keep it out of the
  // sign bit.
  int code = (delta << s.shift) / s.steps[p->step_index];
  if (code > s.sign - 1) code = s.sign - 1;
  code |= sign;
  // Decoding the new code advances the state as a reader's will, so the next difference is taken
  // from what the reader will have and quantisation errors do not pile up.
  tli_adpcm_decode(code, p);
  return code;
}

// ---------------------------------------------------------------------------
// Stream operations of the nibble-stream handlers

namespace {

size_t adpcm_buffer_size() {
  size_t size = tul_get_globals()->bufsiz;
  return size ? size : 8192;
}

// Both directions start here, and `encoder` holds the decoding state too. The stream is forced to
// mono because there is a single predictor.
int adpcm_start(tul_format_t *ft, tli_adpcm_io_t *state, tul_encoding_t encoding) {
  state->capacity = adpcm_buffer_size();
  state->data = (unsigned char *)tli_malloc(state->capacity);
  state->size = 0;
  state->store = 0;
  ft->signal.channels = 1;
  tli_adpcm_reset(&state->encoder, encoding);
  return tli_rawstart(ft, true, false, true, encoding, 4);
}

}  // namespace

int tli_adpcm_oki_start(tul_format_t *ft, tli_adpcm_io_t *state) {
  return adpcm_start(ft, state, TUL_ENCODING_OKI_ADPCM);
}

int tli_adpcm_ima_start(tul_format_t *ft, tli_adpcm_io_t *state) {
  return adpcm_start(ft, state, TUL_ENCODING_IMA_ADPCM);
}

size_t tli_adpcm_read(tul_format_t *ft, tli_adpcm_io_t *state, tul_sample_t *buf, size_t len) {
  size_t n = 0;
  // Bit 0x100 marks the store as occupied, so a held code of 0 differs from an empty store.
  if (len && (state->store & 0x100)) {
    buf[n++] = tli_sample_from_16((int16_t)tli_adpcm_decode((int)(state->store & 15), &state->encoder));
    state->store = 0;
  }
  size_t cap = state->capacity;
  while (n < len) {
    // Rounds up: 5 samples take 3 bytes, and the sixth code waits in the store for the next call.
    size_t want = (len - n + 1) / 2;
    if (want > cap) want = cap;
    size_t got = tli_read_b_buf(ft, state->data, want);
    for (size_t i = 0; i < got; i++) {
      unsigned byte = state->data[i];
      buf[n++] = tli_sample_from_16((int16_t)tli_adpcm_decode((int)(byte >> 4), &state->encoder));
      if (n < len)
        buf[n++] = tli_sample_from_16((int16_t)tli_adpcm_decode((int)(byte & 15), &state->encoder));
      else
        state->store = 0x100 | (byte & 15);
    }
    if (got < want) break;
  }
  return n;
}

int tli_adpcm_flush(tul_format_t *ft, tli_adpcm_io_t *state) {
  size_t size = state->size;
  // Cleared before the write, so bytes of a failed write are dropped, not retried.
  state->size = 0;
  if (size && tli_write_b_buf(ft, state->data, size) != size) return TUL_EOF;
  return TUL_SUCCESS;
}

size_t tli_adpcm_write(tul_format_t *ft, tli_adpcm_io_t *state, const tul_sample_t *buf,
                       size_t len) {
  size_t cap = state->capacity;
  for (size_t i = 0; i < len; i++) {
    int v = tli_sample_to_16(buf[i], ft->clips);
    int code = tli_adpcm_encode(v, &state->encoder);
    if (state->store & 0x100) {
      state->data[state->size++] = (unsigned char)(((state->store & 15) << 4) | code);
      state->store = 0;
      // Flushing as soon as the buffer fills leaves room for the last byte that
      // tli_adpcm_stopwrite may add.
      if (state->size == cap && tli_adpcm_flush(ft, state) != TUL_SUCCESS) return i;
    } else {
      state->store = 0x100 | (unsigned)code;
    }
  }
  return len;
}

int tli_adpcm_stopwrite(tul_format_t *ft, tli_adpcm_io_t *state) {
  if (state->store & 0x100) {
    // An odd sample count leaves one code over; it goes in the high nibble with a zero low nibble,
    // so 0x105 becomes byte 0x50.
    state->data[state->size++] = (unsigned char)((state->store & 15) << 4);
    state->store = 0;
  }
  int rc = tli_adpcm_flush(ft, state);
  tli_free(state->data);
  state->data = nullptr;
  return rc;
}

int tli_adpcm_stopread(tul_format_t *ft, tli_adpcm_io_t *state) {
  if (state->encoder.errors)
    tli_warn("%s: ADPCM state errors: %u", ft->filename, state->encoder.errors);
  tli_free(state->data);
  state->data = nullptr;
  return TUL_SUCCESS;
}
