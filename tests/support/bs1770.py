#!/usr/bin/env python3
# An independent measurement of integrated loudness and true peak, written from the
# definitions (ITU-R BS.1770-4), for the tests to check the loudnorm effect against.
#   bs1770.py FILE CHANNELS WEIGHTS [peak]
# FILE holds interleaved 32-bit little-endian samples at 48000 Hz; WEIGHTS is a comma list of
# one channel weight each (1, 1.41, 0 for a channel that does not count). Prints the
# integrated loudness in LUFS and, when asked with "peak", the true peak in dBTP on a second
# line.
import sys

try:
    import numpy
    import scipy.signal
except ImportError:
    sys.exit(77)  # the caller skips: this Python lacks numpy or scipy

path, channels, weights = sys.argv[1], int(sys.argv[2]), sys.argv[3]
want_peak = sys.argv[4:] == ["peak"]
weights = numpy.array([float(w) for w in weights.split(",")])
assert len(weights) == channels
x = numpy.fromfile(path, dtype="<i4").astype(numpy.float64) / 2147483648.0
x = x.reshape(-1, channels)
rate = 48000

# The K-weighting at 48 kHz: a high shelf, then a high pass (the coefficients of the
# recommendation's tables).
shelf_b = [1.53512485958697, -2.69169618940638, 1.19839281085285]
shelf_a = [1.0, -1.69065929318241, 0.73248077421585]
hp_b = [1.0, -2.0, 1.0]
hp_a = [1.0, -1.99004745483398, 0.99007225036621]
y = scipy.signal.lfilter(hp_b, hp_a, scipy.signal.lfilter(shelf_b, shelf_a, x, axis=0), axis=0)

# Mean squares over gating blocks of 400 ms overlapping by 75 %.
block, step = int(0.4 * rate), int(0.1 * rate)
squares = numpy.concatenate([numpy.zeros((1, channels)), numpy.cumsum(y * y, axis=0)])
starts = numpy.arange(0, len(y) - block + 1, step)
z = (squares[starts + block] - squares[starts]) / block  # blocks x channels
power = z @ weights


def loudness(p):
    with numpy.errstate(divide="ignore"):
        return -0.691 + 10 * numpy.log10(p)


levels = loudness(power)
above_absolute = levels > -70
if not above_absolute.any():
    print("-inf")
else:
    relative = loudness(power[above_absolute].mean()) - 10
    gated = above_absolute & (levels > relative)
    print("%.4f" % loudness(power[gated].mean()))

if want_peak:  # four times oversampled
    peak = numpy.abs(scipy.signal.resample_poly(x, 4, 1, axis=0)).max() if len(x) else 0
    with numpy.errstate(divide="ignore"):
        print("%.4f" % (20 * numpy.log10(peak)))
