#pragma once
// Scoring a roll's candidate moves with one network: finished games exactly,
// the others by network passes. Shared by the neural strategies that choose
// one network for a whole candidate list.

#include <memory>

#include "board.h"
#include "encoding.h"
#include "network.h"
#include "strategy.h"

namespace orvane {

// The two input layouts a network can be fed.
enum class Encoding { TESAURO_196, EXTENDED_244 };

int encoding_size(Encoding encoding);
void encode_board(Encoding encoding, const Board& board, float* out);

// One full forward pass of `board`.
Probs network_probs(const NeuralNetwork& nn, Encoding encoding, const Board& board);

// Refuses a missing network or one whose input count does not match the
// encoding it will be fed (std::invalid_argument naming `what`).
void require_network(const std::shared_ptr<NeuralNetwork>& nn, Encoding encoding, const char* what);

// Candidates one by one, full passes; the earliest of equal equities wins.
// Returns -1 for an empty list.
int score_candidates_sequential(const Boards& candidates, const NeuralNetwork& nn, Encoding encoding,
                                double* out_equities);

// Candidates in one pass: finished ones first, then the others incrementally
// from the first unfinished candidate's hidden sums, so a finished candidate
// wins an exact tie. Returns -1 for an empty list. Any output may be null.
int score_candidates_batched(const Boards& candidates, const NeuralNetwork& nn, Encoding encoding,
                             double* out_equities, Probs* out_probs, Probs* out_best_probs);

}  // namespace orvane
