#pragma once
// Flat-function layer over the FT8/FT4 kit: fixed settings, duplicate removal, positions in
// seconds and hertz, and the process's own call table (corvid::ft8::process_calls). Safe to call
// from several threads at once.
#include <cstdint>

extern "C" {

// One decoded message, a fixed-layout record.
struct RawDecode {
  float snr;       // dB in 2500 Hz, from the candidate score
  float dt;        // seconds: start time within the audio minus 0.5 s
  float freq;      // Hz of the lowest tone
  int32_t score;   // candidate score
  char text[35];   // NUL-terminated, at most 34 characters
};

// Decodes one slot of audio; returns the number of records written (0 .. max_results).
int corvid_ft8_decode(const float* signal, int32_t num_samples, int32_t sample_rate, int32_t is_ft4,
                      RawDecode* results, int32_t max_results);

// Renders a 77-bit payload (10 bytes, most significant bit first). 0 on success, -1 when the
// message cannot be rendered; `text` gets at most size - 1 characters and a NUL.
int corvid_unpack77(const uint8_t* payload, char* text, int32_t size);

// Hash types as the kit numbers them: 0 = 22-bit, 1 = 12-bit, 2 = 10-bit.
int corvid_hashtable_lookup(int hash_type, uint32_t hash, char* call_out);
void corvid_hashtable_add(const char* call, uint32_t hash22);

}  // extern "C"
