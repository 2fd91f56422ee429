#pragma once
// The FT8/FT4 receive kit: a waterfall monitor fed block by block, a Costas-sync candidate search,
// per-candidate demodulation and LDPC decoding, and message rendering.
//
// Positions: a candidate's time offset counts symbols from an origin 0.1 s before the first
// sample, so that period * offset - 0.6 is the conventional dt (start time minus 0.5 s); its
// frequency offset counts tone spacings above the monitor's lowest bin. Both carry sub-steps in
// units of 1/time_osr and 1/freq_osr of the waterfall, which describe how finely positions are
// expressed (refined positions need finer steps than the spectra are computed with).
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/codec.hpp"
#include "kit/message.hpp"

namespace corvid::ft8::kit {

struct MonitorConfig {
  float f_min = 200.0f;
  float f_max = 3000.0f;
  int sample_rate = 12000;
  int time_osr = 2;  // spectra per symbol
  int freq_osr = 2;  // spectrum bins per tone spacing
  Protocol protocol = Protocol::Ft8;
};

struct SlotCache;  // per-run working data of the demodulator

struct Waterfall {
  Protocol protocol = Protocol::Ft8;
  int time_osr = 16;  // position sub-steps per symbol
  int freq_osr = 64;  // position sub-steps per tone spacing (0.1 Hz FT8, 0.33 Hz FT4)
  int min_bin = 0;    // lowest tone bin (tone spacings above 0 Hz)
  int num_bins = 0;   // tone bins searched
  // Spectra: power at [time step][frequency step], time steps of 1/spec_time_osr symbol counted
  // from the first sample, frequency steps of 1/spec_freq_osr tone spacing from min_bin.
  int spec_time_osr = 2;
  int spec_freq_osr = 2;
  int num_steps = 0;        // time steps stored
  int num_freqs = 0;        // frequency steps per time step
  std::vector<float> power;
  std::vector<float> audio;  // the slot at 12000 Hz, for the demodulator
  std::shared_ptr<SlotCache> cache;
};

struct Monitor {
  float symbol_period = 0.16f;  // seconds
  int block_size = 0;           // input samples per block (one symbol)
  int subblock_size = 0;        // input samples per spectrum step
  int nfft = 0;                 // FFT length in samples at 12000 Hz
  int min_bin = 0;
  int max_bin = 0;
  double input_rate = 12000.0;
  Waterfall wf;
  struct State;
  State* state = nullptr;
};

struct Candidate {
  int16_t score = 0;
  int16_t time_offset = 0;
  int16_t freq_offset = 0;
  uint8_t time_sub = 0;
  uint8_t freq_sub = 0;
};

// The decoding step that found a message.
enum class Step : uint8_t { Belief, OrderedStatistics, CqHypothesis };

// How well a decoded codeword fits what was received, for the checks made after decoding.
struct Fit {
  Step step = Step::Belief;
  float distance = 0.0f;   // summed magnitude of the soft bits (rms 2.83) the codeword contradicts
  int16_t hard_errors = 0; // how many they are
  float sync_ratio = 0.0f; // sync tones' power over the other tones' at the decoded position
};

struct Message {
  uint8_t payload[10] = {};
  uint16_t hash = 0;
  Fit fit;
};

// Where the parts of a rendered message start (-1 when absent): call to, call from, extra.
struct MessageOffsets {
  int16_t offsets[3] = {-1, -1, -1};
};

void monitor_init(Monitor* monitor, const MonitorConfig* config);
void monitor_process(Monitor* monitor, const float* frame);
void monitor_free(Monitor* monitor);

// A signal that an earlier decode of the same slot found when it had only the slot's first part:
// its message and where it was (start in seconds after the first sample, lowest tone in Hz).
struct KnownSignal {
  Message message;
  double start_s = 0.0;
  double freq_hz = 0.0;
};

// Picks up from an earlier decode of the slot's first `seconds`: its signals are found again near
// their positions and taken out of the audio, and the search that follows passes over candidates
// that lay wholly within those seconds (tried then on the same audio) unless a signal decoded
// since was taken out beside them. ftx_find_candidates lists the known signals first. With the
// earlier decode's `remainder` (ftx_remainder of its cut of this same audio), its signals are out
// of that part already: the remainder stands in for it, and only the signals reaching past it
// are taken out here.
void ftx_take_out_known(const Waterfall* wf, const std::vector<KnownSignal>& known, double seconds,
                        std::span<const float> remainder);

// The slot's audio at the kit's rate (kRate) with every signal decoded so far taken out, as long
// as the audio.
std::vector<float> ftx_remainder(const Waterfall* wf);

// How hard the search works: `Deep` gives every candidate every decoding step, pass after pass
// with the decodes subtracted; `Fast` gives belief propagation alone (FT4: every step but the
// neighbouring positions to the best-scored few of one pass), for a fraction of the cost.
enum class SearchDepth { Fast, Deep };

// Candidates: those decoded on the way first (every one of them), then at most `max_candidates`
// of the last search pass, sorted by score, best first.
std::vector<Candidate> ftx_find_candidates(const Waterfall* wf, int max_candidates, int min_score,
                                           SearchDepth depth = SearchDepth::Deep);

// Demodulates and decodes one candidate. On success fills the message, refines the candidate's
// position to the decoded signal and sets its score from the measured SNR
// (score = (snr + 27) / 0.8, so that 0.8 * score - 27 reproduces it).
bool ftx_decode_candidate(const Waterfall* wf, Candidate* cand, int max_iterations, Message* message);

void ftx_message_init(Message* message);
int ftx_message_decode(const Message* message, const HashInterface* hashes, char* text, MessageOffsets* offsets);

}  // namespace corvid::ft8::kit
