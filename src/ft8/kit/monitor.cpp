// Waterfall monitor and candidate search.
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "corvid/dsp/working_rate.hpp"
#include "kit/ftx.hpp"
#include "kit/mode.hpp"
#include "kit/search.hpp"

namespace corvid::ft8::kit {

// The working rate keeps the searched band flat up to its top, 3000 Hz, plus the highest tone.
constexpr double kPassbandHz = 3100.0;

// Holds what the monitor keeps between blocks besides the waterfall. monitor_init allocates it and
// monitor_free releases it; the FFT plan is a raw kissfft handle with no destructor, so it has to
// be freed before the State is deleted.
struct Monitor::State {
  explicit State(double input_rate) : to_12k(uint32_t(input_rate), kRate, kPassbandHz) {}
  kiss_fftr_cfg fft = nullptr;
  std::vector<float> frame;          // zero-padded FFT input
  std::vector<kiss_fft_cpx> spectrum;
  dsp::WorkingRate to_12k;
};

// Derives the grid from the mode and the config, then allocates the FFT state. An existing state
// pointer is overwritten without being freed, so run monitor_free before initialising the same
// monitor again.
void monitor_init(Monitor* monitor, const MonitorConfig* config) {
  const Mode& mode = mode_of(config->protocol);
  monitor->symbol_period = float(mode.period);
  monitor->input_rate = config->sample_rate > 0 ? config->sample_rate : kRate;
  // One symbol at the input rate: 0.16 s gives 1764 samples at 11025 Hz. At tiny rates this rounds
  // to 0 (3 Hz gives 0.48), which decode_raw checks before it feeds any audio.
  monitor->block_size = int(std::lround(monitor->input_rate * mode.period));
  const int tosr = std::max(1, config->time_osr), fosr = std::max(1, config->freq_osr);
  monitor->subblock_size = monitor->block_size / tosr;
  // The FFT is fosr symbols long, so its bins lie 1/fosr of a tone spacing apart: 3840 points at
  // 12000 Hz give 3.125 Hz for FT8 with fosr 2.
  monitor->nfft = mode.sps * fosr;
  // Frequency times symbol period counts tone spacings: 200 Hz * 0.16 s = bin 32, 3000 Hz gives
  // 480.
  monitor->min_bin = int(std::lround(config->f_min * mode.period));
  monitor->max_bin = int(std::lround(config->f_max * mode.period));
  Waterfall& wf = monitor->wf;
  wf = Waterfall{};
  wf.protocol = config->protocol;
  wf.min_bin = monitor->min_bin;
  wf.num_bins = std::max(0, monitor->max_bin - monitor->min_bin);
  wf.spec_time_osr = tosr;
  wf.spec_freq_osr = fosr;
  // The extra columns, one tone spacing per tone, let a candidate in the topmost bin read all its
  // tones without leaving the row. For FT8 from 200 to 3000 Hz with fosr 2 that is (448 + 8) * 2 =
  // 912.
  wf.num_freqs = (wf.num_bins + mode.tones) * fosr;
  wf.audio.reserve(size_t(mode.slot * kRate) + 16);
  monitor->state = new Monitor::State(monitor->input_rate);
  monitor->state->fft = kiss_fftr_alloc(monitor->nfft, 0, nullptr, nullptr);
  monitor->state->frame.assign(size_t(monitor->nfft), 0.0f);
  monitor->state->spectrum.resize(size_t(monitor->nfft / 2 + 1));
}

// May be called twice, as the state pointer is cleared. The waterfall is emptied too, so whatever
// is still wanted from it must be taken out first, as decode_raw does with the remainder.
void monitor_free(Monitor* monitor) {
  if (monitor->state) {
    kiss_fftr_free(monitor->state->fft);
    delete monitor->state;
    monitor->state = nullptr;
  }
  monitor->wf = Waterfall{};
}

// Takes exactly block_size samples at the input rate, and blocks must come in time order, because
// each is appended to the audio so far. The spectra that this completes are added at once.
void monitor_process(Monitor* monitor, const float* frame) {
  Monitor::State& st = *monitor->state;
  Waterfall& wf = monitor->wf;
  // Non-finite samples (a broken source) count as silence rather than poisoning every spectrum.
  std::vector<float> clean(frame, frame + monitor->block_size);
  for (float& x : clean)
    if (!std::isfinite(x)) x = 0.0f;
  frame = clean.data();
  // Everything downstream works at 12000 Hz; other rates are brought to it, filtered so that
  // nothing above 6000 Hz folds into the band.
  if (monitor->input_rate == kRate) {
    wf.audio.insert(wf.audio.end(), frame, frame + monitor->block_size);
  } else {
    // The number of samples that come out need not be one symbol per block: append_spectra goes by
    // the length of the collected audio, not by the number of calls.
    st.to_12k.process(std::span<const float>(frame, size_t(monitor->block_size)), wf.audio);
  }
  append_spectra(wf, wf.audio, wf.power, wf.num_steps, st.fft, st.frame, st.spectrum);
}

// num_steps is both the count of rows in power and the place to resume, so the two must always be
// passed together. Row n starts at n * num_freqs. The frame must hold nfft values and the spectrum
// nfft / 2 + 1.
void append_spectra(const Waterfall& wf, const std::vector<float>& audio, std::vector<float>& power, int& num_steps,
                    kiss_fftr_cfg fft, std::vector<float>& frame, std::vector<kiss_fft_cpx>& spectrum) {
  // Spectra of every complete symbol window not yet analysed.
  const Mode& mode = mode_of(wf.protocol);
  const int step = mode.sps / wf.spec_time_osr;
  const int fosr = wf.spec_freq_osr;
  while (true) {
    const long start = long(num_steps) * step;
    // Windows overlap when there are several steps per symbol. With 1920-sample symbols and a step
    // of 960, the first block completes one window and the second block two more, starting at 960
    // and 1920.
    if (start + mode.sps > long(audio.size())) break;
    std::fill(frame.begin(), frame.end(), 0.0f);
    std::memcpy(frame.data(), audio.data() + start, sizeof(float) * size_t(mode.sps));
    kiss_fftr(fft, frame.data(), spectrum.data());
    const int first = wf.min_bin * fosr;
    for (int k = 0; k < wf.num_freqs; ++k) {
      const int bin = first + k;
      float p = 0.0f;
      // Columns outside the spectrum get zero power instead of being left out, so that every row
      // keeps num_freqs entries and the row arithmetic holds.
      if (bin >= 0 && bin < int(spectrum.size())) p = spectrum[bin].r * spectrum[bin].r + spectrum[bin].i * spectrum[bin].i;
      power.push_back(p);
    }
    ++num_steps;
  }
}

// Starts again from step 0 with a plan and buffers of its own, so it needs no Monitor and leaves
// the waterfall's own spectra as they were.
std::vector<float> recompute_spectra(const Waterfall& wf, const std::vector<float>& audio, int& num_steps) {
  const Mode& mode = mode_of(wf.protocol);
  const int nfft = mode.sps * wf.spec_freq_osr;
  kiss_fftr_cfg fft = kiss_fftr_alloc(nfft, 0, nullptr, nullptr);
  std::vector<float> frame(size_t(nfft), 0.0f);
  std::vector<kiss_fft_cpx> spectrum(size_t(nfft / 2 + 1));
  std::vector<float> power;
  power.reserve(wf.power.size());
  num_steps = 0;
  // Only as much audio as the monitor saw, so that both passes cover the same steps.
  std::vector<float> head(audio.begin(), audio.begin() + long(std::min(audio.size(), wf.audio.size())));
  append_spectra(wf, head, power, num_steps, fft, frame, spectrum);
  kiss_fftr_free(fft);
  return power;
}

// Search score per unit of sync ratio (power of the expected sync tones over the mean of the
// others; about 1 for noise). Noise peaks in a quiet slot reach about 2.4, signals that still
// decode start near 2.5, so a minimum score of 10 (ratio 1.8) drops only hopeless candidates.
constexpr float kScorePerSync = 5.5f;

// Scores every start step and frequency column first, then keeps the local maxima and returns the
// strongest. The candidates array must have room for max_candidates entries; the return value says
// how many were filled.
int search_candidates(const Waterfall* wf, const std::vector<float>& power, int num_steps, int max_candidates,
                      Candidate candidates[], int min_score) {
  if (!wf || num_steps == 0 || max_candidates <= 0) return 0;
  const Mode& mode = mode_of(wf->protocol);
  const int tosr = wf->spec_time_osr, fosr = wf->spec_freq_osr;
  // Rounding outwards keeps both ends of the search range on the grid. Steps may be negative, for
  // signals that began before the first sample.
  const int t_lo = int(std::floor(mode.start_min / mode.period * tosr));
  const int t_hi = int(std::ceil(mode.start_max / mode.period * tosr));
  const int nt = t_hi - t_lo + 1;
  const int nf = wf->num_bins * fosr;
  if (nf <= 0) return 0;
  std::vector<float> score(size_t(nt) * size_t(nf), 0.0f);
  for (int it = 0; it < nt; ++it) {
    const int tt = t_lo + it;
    for (int ff = 0; ff < nf; ++ff) {
      double sig = 0.0, rest = 0.0;
      int used = 0;
      for (const auto& [sym, tone] : mode.sync) {
        const int step = tt + sym * tosr;
        if (step < 0 || step >= num_steps) continue;
        const float* row = power.data() + size_t(step) * size_t(wf->num_freqs) + ff;
        double all = 0.0;
        for (int t = 0; t < mode.tones; ++t) all += row[t * fosr];
        const double s = row[tone * fosr];
        sig += s;
        // The other tones count by their mean. If the expected tone has power 15 and the other
        // seven add up to 35, the mean is 5, the ratio 3 and the score 16.5, stored as 17.
        rest += (all - s) / (mode.tones - 1);
        ++used;
      }
      // At least half the sync symbols must lie within the recording: of FT8's 21, 11 are enough
      // and 10 are not. Digital silence makes rest zero, and skipping it avoids a division by
      // zero.
      if (used * 2 < int(mode.sync.size()) || rest <= 0.0) continue;
      score[size_t(it) * nf + ff] = float(sig / rest);
    }
  }
  struct Peak {
    float s;
    int it, ff;
  };
  std::vector<Peak> peaks;
  for (int it = 0; it < nt; ++it)
    for (int ff = 0; ff < nf; ++ff) {
      const float s = score[size_t(it) * nf + ff];
      if (s * kScorePerSync < float(min_score)) continue;
      bool peak = true;
      for (int di = -1; di <= 1 && peak; ++di)
        for (int dj = -1; dj <= 1; ++dj) {
          if (!di && !dj) continue;
          const int a = it + di, b = ff + dj;
          if (a < 0 || a >= nt || b < 0 || b >= nf) continue;
          const float o = score[size_t(a) * nf + b];
          // Between equal neighbours the earlier step wins, then the lower column. Without this
          // tie rule both would be reported: with equal scores in columns 7 and 8, only 7 stays.
          if (o > s || (o == s && (di < 0 || (di == 0 && dj < 0)))) {
            peak = false;
            break;
          }
        }
      if (peak) peaks.push_back({s, it, ff});
    }
  const size_t n = std::min(peaks.size(), size_t(max_candidates));
  // Only the n strongest peaks are put in order; the rest are dropped unsorted.
  std::partial_sort(peaks.begin(), peaks.begin() + n, peaks.end(), [](const Peak& a, const Peak& b) { return a.s > b.s; });
  for (size_t i = 0; i < n; ++i) {
    const Peak& p = peaks[i];
    // Grid indices become physical units before set_position: with two steps per symbol, step 5 is
    // 2.5 symbols, or 0.4 s for FT8, and column 5 is 2.5 tone spacings.
    const double start = double(t_lo + p.it) / tosr * mode.period;
    const double bins = double(p.ff) / fosr;
    set_position(*wf, candidates[i], start, bins);
    // A strong signal over a nearly silent background can have a huge ratio, so the score is
    // capped to fit 16 bits.
    candidates[i].score = int16_t(std::min(32767.0f, std::round(p.s * kScorePerSync)));
  }
  return int(n);
}

}  // namespace corvid::ft8::kit
