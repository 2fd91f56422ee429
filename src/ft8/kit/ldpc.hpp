#pragma once
// Decoding of the (174,91) LDPC code from soft bits. LLRs are log(P(bit=1) / P(bit=0)).
#include <cstdint>

namespace corvid::ft8::kit {

// Belief propagation (sum-product). Returns the number of parity checks still failing (0 means a
// codeword was found); `codeword` holds the hard decisions either way.
// When `beliefs` is given, it receives the channel LLRs plus the bit beliefs of the first
// `belief_iterations` iterations summed: a failed run's best guess at which bits are reliable,
// often better than the channel's alone for ordered statistics.
int bp_decode(const float llr[174], int max_iterations, uint8_t codeword[174], float* beliefs = nullptr,
              int belief_iterations = 0);

// Ordered-statistics decoding: re-encodes the 91 most reliable independent bits and their
// variations with up to `order` flipped bits; calls `accept` for candidate codewords in order of
// increasing soft distance until it returns true. Returns true when one was accepted.
using CodewordFilter = bool (*)(const uint8_t codeword[174], void* context);
bool osd_decode(const float llr[174], int order, uint8_t codeword[174], CodewordFilter accept, void* context,
                float* distance);

}  // namespace corvid::ft8::kit
