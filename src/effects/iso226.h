// The equal-loudness contours of ISO 226:2003 (its Table 1 and its formula for the sound
// pressure level of a loudness level), used by `loudness'.
#pragma once

namespace tli_iso226 {

struct row_t {
  double f;      // frequency, Hz
  double alpha;  // exponent of loudness perception
  double L_U;    // magnitude of the linear transfer function normalised at 1000 Hz, dB
  double T_f;    // threshold of hearing, dB
};

constexpr int ROWS = 29;  // 20 Hz to 12500 Hz in third octaves
extern const row_t table[ROWS];

// The sound pressure level (dB) at the row's frequency of a tone with loudness level phon.
double spl(const row_t &row, double phon);

}  // namespace tli_iso226
