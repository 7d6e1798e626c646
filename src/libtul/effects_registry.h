// The effect registry, in lookup order. One line per effect: TUL_EFFECT(name) refers to the
// entry function tli_<name>_effect_fn. Keep this order when adding an effect:
//   allpass band bandpass bandreject bass bend biquad chorus channels compand contrast
//   dcshift deemph delay (fft-filter base) dither divide dop downsample earwax echo echos
//   equalizer fade fir firfit flanger gain highpass hilbert input loudness lowpass mcompand
//   noiseprof noisered norm oops output overdrive pad phaser pitch rate remix repeat reverb
//   reverse riaa sdm silence sinc spectrogram speed splice stat stats stretch swap synth
//   tempo treble tremolo trim upsample vad vol
// tul_i.h expands it for the declarations and effects.cpp for the table, so it has no guard.
TUL_EFFECT(allpass)
TUL_EFFECT(band)
TUL_EFFECT(bandpass)
TUL_EFFECT(bandreject)
TUL_EFFECT(bass)
TUL_EFFECT(biquad)
TUL_EFFECT(channels)
TUL_EFFECT(deemph)
TUL_EFFECT(delay)
TUL_EFFECT(dither)
TUL_EFFECT(equalizer)
TUL_EFFECT(fade)
TUL_EFFECT(gain)
TUL_EFFECT(highpass)
TUL_EFFECT(input)
TUL_EFFECT(lowpass)
TUL_EFFECT(noiseprof)
TUL_EFFECT(noisered)
TUL_EFFECT(norm)
TUL_EFFECT(oops)
TUL_EFFECT(output)
TUL_EFFECT(pad)
TUL_EFFECT(rate)
TUL_EFFECT(remix)
TUL_EFFECT(repeat)
TUL_EFFECT(reverse)
TUL_EFFECT(riaa)
TUL_EFFECT(sdm)
TUL_EFFECT(silence)
TUL_EFFECT(splice)
TUL_EFFECT(swap)
TUL_EFFECT(synth)
TUL_EFFECT(treble)
TUL_EFFECT(trim)
TUL_EFFECT(vad)
TUL_EFFECT(vol)
