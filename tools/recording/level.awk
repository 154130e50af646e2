# Sets the level of the bundled recording (make_sa1.sh). Input: one line per
# sample, "time speech time noise" (two sox .dat streams side by side, values
# in [-1, 1)); output: a sox .dat stream of the recording at 16-bit values.
#
# The frontend's step-by-step debug compares the recording's extremes and mean
# (in 16-bit units) with fixed figures: highest sample `peak`, lowest `trough`,
# mean `mean`. So the speech is scaled until its highest sample is `peak`;
# its troughs, which reach further down than `trough`, bend smoothly toward it
# below a knee at three quarters of it (a soft limit, no hard clipping); a
# constant offset brings the mean near `mean`; the noise floor is added; and
# the sum is made exactly round(mean x samples) by single steps spread evenly
# over the recording, the highest and lowest speech samples set to `peak` and
# `trough` and every other sample kept strictly between them.
#
# Variables: peak, trough, mean, rate.

function rnd(x) { return x < 0 ? -int(-x + 0.5) : int(x + 0.5) }
function soft(z,    e) { e = exp(-2 * z); return (1 - e) / (1 + e) }   # tanh

{
    s[NR] = rnd($2 * 32768)
    n[NR] = rnd($4 * 32768)
    if (NR == 1 || s[NR] > s[imax]) imax = NR
    if (NR == 1 || s[NR] < s[imin]) imin = NR
}

END {
    count = NR
    gain = peak / s[imax]
    knee = 0.75 * trough
    room = trough - knee
    dc = rnd(mean)
    sum = 0
    for (i = 1; i <= count; i++) {
        v = s[i] * gain
        if (v < knee) v = knee + room * soft((v - knee) / room)
        y[i] = rnd(v) + dc + n[i]
        if (y[i] > peak - 1) y[i] = peak - 1
        if (y[i] < trough + 1) y[i] = trough + 1
    }
    y[imax] = peak
    y[imin] = trough
    for (i = 1; i <= count; i++) sum += y[i]

    left = rnd(mean * count) - sum
    step = left > 0 ? 1 : -1
    stride = left != 0 ? int(count / (left * step)) : 1
    if (stride < 1) stride = 1
    i = 1
    for (tries = 0; left != 0 && tries < 4 * count; tries++) {
        if (i != imax && i != imin && y[i] + step > trough + 1 && y[i] + step < peak - 1) {
            y[i] += step
            left -= step
        }
        i += stride
        if (i > count) i -= count
    }
    if (left != 0) {
        print "level.awk: cannot bring the mean to " mean > "/dev/stderr"
        exit 1
    }

    print "; Sample Rate " rate
    print "; Channels 1"
    for (i = 1; i <= count; i++) printf "%.17g %.17g\n", (i - 1) / rate, y[i] / 32768
}
