/*
 * Builds the probe tones and finds in a recording how many milliseconds later they arrive.
 * ParseEchoDelay cuts the recording into 16 ms windows, WindowSpectrum looks for the tones in
 * each, and ToneBase reduces every tone to a coarse start, a threshold and a grade. The best tone
 * is then searched again by DelaySearch, which moves the windows in steps of 1 ms to refine the
 * start. A time, frequency or magnitude of 0 stands for "not found" throughout, and negative
 * results are failures.
 */
#include "avcore/audio/echo_delay.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {
namespace {

// 128 samples last 16 ms at 8000 samples per second, the rate on which all time and byte
// arithmetic of the analysis rests; 1 ms is 8 samples or 16 bytes.
constexpr int kWindowSamples = 128;
constexpr int kWindowBytes = kWindowSamples * 2;
constexpr int kWindowMs = 16;
// Covers the first 1280 ms of a recording; the coarse search does not look beyond it.
constexpr int kMaxWindows = 80;
constexpr int kMaxCandidates = 20;
// One shift per millisecond; 30 of them span almost two windows.
constexpr int kShifts = 30;
// Both comparisons use the single-precision constant widened to double.
const double kFloor = static_cast<double>(0.084f);

struct Pair {
  double frequency = 0;  // 0: not found
  double magnitude = 0;
};
struct Spectrum {
  Pair pairs[10];  // 0..2 belong to tones 0..2
};

// In-place radix-2 transform of exactly 128 values. The first loop puts the input into
// bit-reversed order, which the butterflies need to leave the bins in natural order.
void Fft128(std::complex<double>* x) {
  for (int i = 1, j = 0; i < kWindowSamples; ++i) {
    int bit = kWindowSamples >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (int half = 1; half < kWindowSamples; half <<= 1) {
    double angle = 3.1415926 / half;
    for (int start = 0; start < kWindowSamples; start += 2 * half) {
      for (int k = 0; k < half; ++k) {
        std::complex<double> w(std::cos(angle * k), -std::sin(angle * k));
        std::complex<double> t = w * x[start + k + half];
        x[start + k + half] = x[start + k] - t;
        x[start + k] += t;
      }
    }
  }
}

// The 128-sample window at `offset` bytes; the caller checked the bounds.
Spectrum WindowSpectrum(const uint8_t* data, int offset) {
  std::complex<double> x[kWindowSamples];
  for (int i = 0; i < kWindowSamples; ++i) {
    int s = static_cast<int16_t>(data[offset + 2 * i] | (data[offset + 2 * i + 1] << 8));
    int flipped = s >= 0 ? s + 32768 : s - 32768;
    double v = flipped / 32768.0;
    // A Blackman window: it fades both ends of the block so that a strong tone leaks less into the
    // bins of the others.
    double w = 0.42 - 0.5 * std::cos(6.2831852 * i / 127) + 0.08 * std::cos(12.5663704 * i / 127);
    x[i] = std::complex<double>(v * w, 0);
  }
  Fft128(x);
  double magnitude[kWindowSamples / 2];
  double level[kWindowSamples / 2];
  for (int k = 0; k < kWindowSamples / 2; ++k) {
    magnitude[k] = std::abs(x[k]);
    // Adding 1 keeps an empty bin at level 0 instead of taking the logarithm of zero.
    level[k] = std::log10(magnitude[k] + 1);
  }
  Spectrum result;
  for (int t = 0; t < 3; ++t) {
    double f = kProbeTones[t];
    // Keeps the bin in 1 to 62, so that both neighbours exist among the 64. A tone outside the
    // range stays "not found".
    if (!(f > 62.5 && f < 3937.5)) continue;
    // Bins are 8000 / 128 = 62.5 Hz apart, so 3125 Hz falls into bin 50.
    int b = static_cast<int>(f / 62.5);
    // The tone counts as present when its bin stands above both neighbours and above a floor that
    // sinks with frequency: about 0.029 at 1000 Hz and 0.011 at 2000 Hz. The magnitude is stored
    // either way, so callers must test the frequency.
    if (level[b] > level[b - 1] && level[b] > level[b + 1] && level[b] > 0.08 * std::exp(-4 * f / 4000))
      result.pairs[t].frequency = f;
    result.pairs[t].magnitude = magnitude[b];
  }
  return result;
}

struct WindowRecord {
  bool present = false;
  int time = 0;
  Spectrum spectrum;
};

struct Candidate {
  int time;
  double frequency;
  double magnitude;
};

// The working values shared by the phases of one measurement.
struct Base {
  // Coarse start of the tone in ms; 0 means none.
  int baseT = 0;
  double baseE = 0;
  // Number of windows in the run that was accepted.
  int eTail = 0;
};

// Finds the run of adjacent windows that holds the tone. It collects up to 20 candidates, then
// removes weak or detached ones until the rest follow each other without a gap. Returns 0 for six
// windows or more, 1 for five, 2 for four and -2 for no usable run; a 100 ms probe fills about six
// windows.
int ToneBase(const std::vector<WindowRecord>& windows, double tone, Base* base) {
  *base = Base{};
  std::vector<Candidate> c;
  double minE = 0, maxE = 0;
  for (const WindowRecord& w : windows) {
    if (!w.present) continue;
    const Pair* pair = nullptr;
    for (const Pair& p : w.spectrum.pairs)
      if (p.frequency == tone) {
        pair = &p;
        break;
      }
    if (pair == nullptr) continue;
    LogDebug("%d %dms : %f[%f]\n", 0, w.time, pair->frequency, pair->magnitude);
    Candidate entry{w.time, pair->frequency, pair->magnitude};
    if (static_cast<int>(c.size()) < kMaxCandidates) {
      if (c.empty()) {
        minE = maxE = entry.magnitude;
      } else {
        minE = std::min(minE, entry.magnitude);
        maxE = std::max(maxE, entry.magnitude);
      }
      c.push_back(entry);
    } else if (entry.magnitude > minE) {
      maxE = std::max(maxE, entry.magnitude);
      // The list is full, so the weakest entry gives way. The start value must not be the one
      // being replaced, or the old minimum would survive as the new one.
      double newMin = c[0].magnitude == minE ? c[1].magnitude : c[0].magnitude;
      for (Candidate& cand : c) {
        if (cand.magnitude == minE) cand = entry;
        if (cand.magnitude < newMin) newMin = cand.magnitude;
      }
      minE = newMin;
    }
  }
  // Replaced entries sit where the weak ones were, out of time order, and the gaps below need
  // ascending times.
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.time < b.time; });

  bool consecutive = false;
  double avgE = 0, min6 = 0;
  for (int pass = 0; pass < 20; ++pass) {
    int n = static_cast<int>(c.size());
    if (n < 4) break;
    base->baseT = c[0].time;
    double sumE = 0, maxAll = c[0].magnitude;
    min6 = c[0].magnitude;
    int sumT = 0;
    double sumD = 0;
    for (int i = 0; i < n; ++i) {
      LogDebug("%dms : %f[%f]\n", c[i].time, c[i].frequency, c[i].magnitude);
      sumE += c[i].magnitude;
      maxAll = std::max(maxAll, c[i].magnitude);
      if (i < 6) min6 = std::min(min6, c[i].magnitude);
      if (i > 0) {
        sumT += c[i].time - c[i - 1].time;
        sumD += std::fabs(c[i].magnitude - c[i - 1].magnitude);
      }
    }
    avgE = sumE / n;
    // The mean gap is 16 when the windows are adjacent. Six candidates with one window missing
    // between them give 96 / 5 = 19 and go on to the pruning.
    int td = sumT / (n - 1);
    double ed = sumD / (n - 1);
    double gain = std::max(maxAll / 16, kFloor);
    LogDebug("mine=%f maxe=%f aaxe=%f td=%d ed=%f gain=%f\n", minE, maxAll, avgE, td, ed, gain);
    if (td == kWindowMs) {
      consecutive = true;
      break;
    }
    auto weak = std::find_if(c.begin(), c.end(), [&](const Candidate& x) { return x.magnitude < gain; });
    if (weak != c.end()) {
      LogDebug("remove %dms : %f[%f]. e<gain\n", weak->time, weak->frequency, weak->magnitude);
      // One removal per pass, because the strongest value, the gaps and the limit are worked out
      // anew from what is left.
      c.erase(weak);
      continue;
    }
    int run = 1;
    for (int i = 0; i < n; ++i) {
      if (i + 1 == n || c[i + 1].time - c[i].time > kWindowMs) {
        // At the first gap, a run of four or more is kept and everything after it goes; a shorter
        // run goes itself. Times 16, 32, 160, 176, 192, 208 lose the first two, and the next pass
        // accepts the four from 160.
        auto from = run >= 4 ? c.begin() + i + 1 : c.begin();
        auto to = run >= 4 ? c.end() : c.begin() + i + 1;
        for (auto it = from; it != to; ++it) LogDebug("remove %dms : %f[%f]. t>16\n", it->time, it->frequency, it->magnitude);
        c.erase(from, to);
        break;
      }
      ++run;
    }
  }

  if (!consecutive) {
    base->baseT = 0;
    base->eTail = 0;
    LogDebug("not ok!\n");
    return -2;
  }
  int n = static_cast<int>(c.size());
  base->eTail = n;
  // Steps back one window, since the tone may have begun inside the window before the first hit:
  // 160 becomes 144.
  if (base->baseT > kWindowMs) base->baseT -= kWindowMs;
  if (!(avgE > kFloor)) {
    LogDebug("not ok!\n");
    return -2;
  }
  // Half the weakest of the first six windows: low enough for the onset search to catch the tone
  // while it still fills part of a window.
  base->baseE = min6 / 2;
  if (n >= 6) {
    LogDebug("it's ok! baseE:%f baseT:%d", base->baseE, base->baseT);
    return 0;
  }
  if (n == 5) {
    LogDebug("it's sub ok! baseE:%f baseT:%d", base->baseE, base->baseT);
    return 1;
  }
  LogDebug("it's thd ok! baseE:%f baseT:%d", base->baseE, base->baseT);
  return 2;
}

struct Onset {
  int time = 0;
  double magnitude = 0;
  bool valid() const { return time != 0 && magnitude != 0; }
};

// Finds the first window, counted from the shifted start, in which the tone passes the base level.
// The time it stores leaves the shift out, so that DelaySearch can compare times across shifts:
// with baseT 144 and shift 5, a hit in the second window is stored as 160.
bool FindOnset(const uint8_t* data, int length, int tone, const Base& base, int shift, Onset* onset) {
  int start = shift == 0 ? 0 : (base.baseT + shift) * 16;
  if (start < 0) return false;
  for (int j = 0; start + kWindowBytes < length; ++j, start += kWindowBytes) {
    Spectrum s = WindowSpectrum(data, start);
    const Pair& p = s.pairs[tone];
    if (p.frequency != 0 && p.magnitude > base.baseE) {
      *onset = Onset{j * kWindowMs + base.baseT, p.magnitude};
      return true;
    }
  }
  return false;
}

int DelaySearch(const uint8_t* data, int length, int tone, const Base& base) {
  Onset onsets[kShifts];
  double sum = 0;
  int count = 0;
  for (int s = 0; s < kShifts; ++s) {
    if (!FindOnset(data, length, tone, base, s, &onsets[s])) continue;
    LogDebug("[%d] t=%d e=%f\n", s, onsets[s].time, onsets[s].magnitude);
    sum += onsets[s].magnitude;
    ++count;
  }
  bool removed = true;
  // Dropping weak onsets raises the average and with it the limit, so this repeats until a pass
  // removes nothing.
  while (removed && count != 0) {
    double average = sum / count;
    double threshold = average / 10;
    LogDebug("average e=%f gain=%f\n", average, threshold);
    sum = 0;
    count = 0;
    removed = false;
    for (int s = 0; s < kShifts; ++s) {
      if (!onsets[s].valid()) continue;
      if (onsets[s].magnitude < threshold) {
        LogDebug("remove : [%d] t=%d e=%f\n", s, onsets[s].time, onsets[s].magnitude);
        onsets[s] = Onset{};
        removed = true;
      } else {
        sum += onsets[s].magnitude;
        ++count;
      }
    }
  }
  int maxt = 0, mint = 0;
  bool any = false;
  for (int s = 0; s < kShifts; ++s) {
    if (!onsets[s].valid()) continue;
    LogDebug("[%d] t=%d e=%f\n", s, onsets[s].time, onsets[s].magnitude);
    if (!any || onsets[s].time > maxt) maxt = onsets[s].time;
    if (!any || onsets[s].time < mint) mint = onsets[s].time;
    any = true;
  }
  LogDebug("maxt=%d mint=%d\n", maxt, mint);
  int maxn = 0, maxnt = 0;
  if (any) {
    // Times differ by whole windows, so steps of 16 meet them all. Once one has 15 of the 30
    // shifts, no later time can get more, and a tie keeps the earlier.
    for (int c = mint; c <= maxt && maxn < 15; c += kWindowMs) {
      int num = 0;
      for (const Onset& o : onsets)
        if (o.valid() && o.time == c) ++num;
      LogDebug("curt=%d num=%d\n", c, num);
      if (maxn == 0 || num > maxn) {
        maxn = num;
        maxnt = c;
      }
    }
  }
  double sumE = 0, lastE = 0;
  int n = 0;
  for (const Onset& o : onsets) {
    if (!o.valid() || o.time != maxnt) continue;
    sumE += o.magnitude;
    lastE = o.magnitude;
    ++n;
  }
  double ae = n > 0 ? sumE / n : 0;
  // The tone grows as the shifted window slides onto it. A rise below 0.618 of the average slope
  // lastE / 16 per ms counts as levelled off.
  double axe = lastE / 16 * 0.618;
  double thrE = lastE * 0.618;
  double prev = 0;
  int first = 0;
  for (int s = 0; s < kShifts; ++s) {
    const Onset& o = onsets[s];
    if (!o.valid() || o.time != maxnt) continue;
    if (prev == 0) prev = o.magnitude;
    if (o.magnitude - prev < 0) continue;
    LogDebug("[%d] e=%f xe=%f\n", s, o.magnitude, o.magnitude - prev);
    prev = o.magnitude;
    // Shift 0 cannot be recorded here, because 0 means "not set".
    if (first == 0) first = s;
  }
  prev = 0;
  int last = 0, result = 0;
  for (int s = first; s < kShifts; ++s) {
    const Onset& o = onsets[s];
    if (!o.valid() || o.time != maxnt) continue;
    // Stops where the magnitude has levelled off near its final value. With lastE 16 the limits
    // are 0.618 and 9.888: shifts 10, 11 and 12 at 12, 15 and 15.4 stop at 12, and with maxnt 144
    // the result is 144 + 11 + 3 = 158. The division by s - last allows for shifts that were
    // skipped.
    if (last != 0 && (o.magnitude - prev) / (s - last) < axe && o.magnitude >= thrE) break;
    prev = o.magnitude;
    result = maxnt + s + 3;
    last = s;
  }
  LogDebug("maxn=%d maxnt=%d ae=%f axe=%f realt(+3)=%d", maxn, maxnt, ae, axe, result);
  return result;
}

// Spread of the three starts in whole ms, rounded down at each step: 144, 160, 176 give 13, while
// 144, 144, 192 give 22.
int Deviation(const int (&t)[3]) {
  int mean = (t[0] + t[1] + t[2]) / 3;
  int sum = 0;
  for (int v : t) sum += (v - mean) * (v - mean);
  return static_cast<int>(std::sqrt(static_cast<double>(sum / 3)));
}

}  // namespace

// Writes 100 ms of the summed tones and returns the number of samples, 800 or 1600. For a null or
// short buffer or another rate it returns 0 and leaves the buffer alone.
int ProbeSignal(int sampleRate, int16_t* out, int samples) {
  const double pi = 3.14159265358979323846;
  if (out == nullptr) return 0;
  if (sampleRate == 8000) {
    if (samples < 800) return 0;
    double sum[800];
    double peak = 0;
    for (int n = 0; n < 800; ++n) {
      sum[n] = 0;
      for (double f : kProbeTones) sum[n] += std::sin(2 * pi * f * n / 8000);
      peak = std::max(peak, std::fabs(sum[n]));
    }
    // Scaling needs the peak of the whole signal, hence the second pass; the loudest sample
    // becomes 9709.
    for (int n = 0; n < 800; ++n) out[n] = static_cast<int16_t>(std::lround(sum[n] * 9709 / peak));
    return 800;
  }
  if (sampleRate == 16000) {
    if (samples < 1600) return 0;
    for (int n = 0; n < 1600; ++n) {
      double v = std::sin(2 * pi * 3125 * n / 16000) + std::sin(2 * pi * 5625 * n / 16000) +
                 std::sin(2 * pi * 6875 * n / 16000);
      // Three sines add up to at most 3, so the result stays within 24000 and fits 16 bits.
      out[n] = static_cast<int16_t>(8000 * v);  // truncated toward zero
    }
    return 1600;
  }
  return 0;
}

// Returns the delay in ms, 0 when the fine search finds no onset, -4 when there is no input or too
// few tones were heard, and -2 when the tones disagree.
int ParseEchoDelay(const uint8_t* recording, int length) {
  if (recording == nullptr || length <= 0) return -4;
  std::vector<WindowRecord> windows(kMaxWindows);
  for (int w = 0; w < kMaxWindows && (w + 1) * kWindowBytes <= length; ++w) {
    Spectrum s = WindowSpectrum(recording, w * kWindowBytes);
    // A window counts when tone 0 is in it; the other tones are looked for in these windows alone.
    if (s.pairs[0].frequency != 0) windows[w] = WindowRecord{true, kWindowMs * w, s};
  }
  int R[3], T[3], N[3];
  float E[3];
  for (int t = 0; t < 3; ++t) {
    Base base;
    R[t] = ToneBase(windows, kProbeTones[t], &base);
    T[t] = base.baseT;
    E[t] = static_cast<float>(base.baseE);
    N[t] = base.eTail;
    LogDebug("freq:%f noise:%d delay:x baseE:%f baseT:%d eTail:%d", kProbeTones[t], R[t], E[t], T[t], N[t]);
  }
  int nOk = 0, nSub = 0, nOther = 0;
  for (int t = 0; t < 3; ++t) {
    if (T[t] == 0) continue;
    if (R[t] == 0) ++nOk;
    else if (R[t] == 1) ++nSub;
    else ++nOther;
  }
  auto ok = [&](int t) { return T[t] != 0 && R[t] == 0; };
  auto sub = [&](int t) { return T[t] != 0 && R[t] == 1; };
  int chosen = -1;
  if (nOk == 0 && nSub == 0 && nOther < 3) return -4;
  if (nOk >= 1) {
    static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    // With three good tones, the first pair that agrees on the start decides: the longer run wins,
    // then the higher base level.
    if (nOk == 3) {
      for (const auto& p : kPairs) {
        if (T[p[0]] != T[p[1]]) continue;
        if (N[p[1]] > N[p[0]]) chosen = p[1];
        else if (N[p[1]] < N[p[0]]) chosen = p[0];
        else chosen = E[p[1]] > E[p[0]] ? p[1] : p[0];
        break;
      }
    }
    if (chosen < 0) {
      for (int t = 0; t < 3; ++t) {
        if (!ok(t)) continue;
        // The longest run wins, and equal runs go to the lower base level: runs 6, 8, 8 with
        // levels 0.4, 0.5, 0.3 choose the third tone.
        if (chosen < 0 || N[t] > N[chosen] || (N[t] == N[chosen] && E[chosen] > E[t])) chosen = t;
      }
    }
  } else if (nSub == 2 || nSub == 3) {
    if (nSub == 2) {
      for (int t = 0; t < 3; ++t)
        if (!sub(t)) {
          // Takes the tone outside the pair out of the comparison of levels below.
          E[t] = 0;
          break;
        }
    }
    chosen = 0;
    float best = 0;
    for (int t = 0; t < 3; ++t)
      if (E[t] != 0 && E[t] > best) {
        best = E[t];
        chosen = t;
      }
  } else if (nOther == 3 || nSub + nOther == 3) {
    // Weak tones are believed when their starts lie close together; the latest start is then
    // taken.
    if (Deviation(T) >= 16) return -2;
    chosen = 0;
    for (int t = 0; t < 3; ++t)
      if (T[chosen] == 0 || T[t] > T[chosen]) chosen = t;
  } else if (nSub == 1) {
    // A tone without a start enters as 0: starts of 32, 0, 0 give 15 and pass, 48, 0, 0 give 22
    // and fail.
    if (Deviation(T) >= 16) return -2;
    for (int t = 0; t < 3; ++t)
      if (sub(t)) chosen = t;
  } else {
    return -2;
  }
  if (chosen < 0) return -2;
  Base base{T[chosen], E[chosen], N[chosen]};
  int delay = DelaySearch(recording, length, chosen, base);
  LogDebug("freq:%f noise:%d delay:%d baseE:%f baseT:%d eTail:%d", kProbeTones[chosen], R[chosen], delay, E[chosen],
           T[chosen], N[chosen]);
  return delay;
}

}  // namespace avcore::audio
