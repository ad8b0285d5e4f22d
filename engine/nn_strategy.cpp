/*
 * Plays positions through one network (NNStrategy) or through a network picked by position type
 * (MultiNNStrategy), giving win and gammon probabilities, equities, and the best of a list of
 * candidate boards. In the evaluate and move-choice methods a finished game skips the network:
 * check_game_over's non-zero result becomes the probabilities through finished_game_probs, or the
 * equity itself. Networks arrive either ready-made and checked for their input count, or loaded
 * from weight files through load_network, which refuses a file before any network is built.
 * NNStrategy's move choice encodes every unfinished candidate into one thread-local block and
 * scores them all in a single forward_batch call; MultiNNStrategy scores candidates one at a time,
 * since each may need a different network and encoding.
 */
#include "nn_strategy.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "batch_scoring.h"

namespace orvane {

namespace {

// Starting best score, low enough that the first result or equity compared against it replaces it;
// if nothing ever does, index 0 is returned.
constexpr double NO_SCORE = -1e30;
// Candidate lists up to this length keep their row bookkeeping in stack arrays; longer lists use
// vectors sized to the list.
constexpr int SMALL_LIST = 32;

// Only a network with EXTENDED_INPUTS inputs gets the extended encoding; every other count gets
// the 196 encoding, and checked_single_network admits only TESAURO_INPUTS besides.
Encoding encoding_for(const NeuralNetwork& nn) {
    return nn.n_inputs() == EXTENDED_INPUTS ? Encoding::EXTENDED_244 : Encoding::TESAURO_196;
}

// Throws invalid_argument on a null pointer or an unsupported input count; otherwise it hands the
// pointer straight back so the check can sit in a member initializer.
std::shared_ptr<NeuralNetwork> checked_single_network(std::shared_ptr<NeuralNetwork> nn) {
    if (!nn) throw std::invalid_argument("NNStrategy requires a network");
    if (nn->n_inputs() != TESAURO_INPUTS && nn->n_inputs() != EXTENDED_INPUTS)
        throw std::invalid_argument("NNStrategy requires a network with 196 or 244 inputs, got " +
                                    std::to_string(nn->n_inputs()));
    return nn;
}

// A network made the way every file constructor makes one, then loaded; a
// file that cannot fit is refused before the network is built.
std::shared_ptr<NeuralNetwork> load_network(const std::string& path, int n_hidden, int n_inputs,
                                            const std::string& failure) {
    // The fit check runs before construction, so a mismatched file fails with weight_file_note's
    // explanation appended and no network is ever built.
    if (!NeuralNetwork::weight_file_fits(path, n_hidden, n_inputs))
        throw std::runtime_error(failure + path + weight_file_note(path, n_hidden, n_inputs));
    auto nn = std::make_shared<NeuralNetwork>(n_hidden, n_inputs, 0.1f, 42u);
    // A file that fits but still fails to load gets the same prefix, without the note.
    if (!nn->load_weights(path)) throw std::runtime_error(failure + path);
    return nn;
}

// This thread's block for `size` encoded inputs. It keeps its capacity
// between calls and is not cleared: the encoder writes every row it uses whole.
float* candidate_block(std::size_t size) {
    // thread_local, so concurrent calls on different threads never share a block; it only ever
    // grows.
    thread_local std::vector<float> block;
    if (block.size() < size) block.resize(size);
    return block.data();
}

}  // namespace

// Race is tested first, so a position that counts as both race and crashed is classed as race;
// anything else is contact.
PosType classify_pos_type(const Board& board) {
    if (is_race(board)) return PosType::RACE;
    if (is_crashed(board)) return PosType::CRASHED;
    return PosType::CONTACT;
}

// ---- NNStrategy ----

NNStrategy::NNStrategy(std::shared_ptr<NeuralNetwork> nn) : nn_(checked_single_network(std::move(nn))) {}

// The input count is checked before any file is touched, with the same message as the pointer
// constructor.
NNStrategy::NNStrategy(const std::string& weights_path, int n_hidden, int n_inputs) {
    if (n_inputs != TESAURO_INPUTS && n_inputs != EXTENDED_INPUTS)
        throw std::invalid_argument("NNStrategy requires a network with 196 or 244 inputs, got " +
                                    std::to_string(n_inputs));
    nn_ = load_network(weights_path, n_hidden, n_inputs, "Failed to load weights from: ");
}

Probs NNStrategy::evaluate_probs(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return finished_game_probs(r);
    return network_probs(*nn_, encoding_for(*nn_), board);
}

// A finished game scores its result directly, for example a result of 2 gives 2.0.
double NNStrategy::evaluate(const Board& board, bool race) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return double(r);
    return NeuralNetwork::compute_equity(evaluate_probs(board, race));
}

// Fewer than two candidates, including none, returns 0 without evaluating. Finished candidates are
// scored by their result during the pass and never encoded; the rest fill consecutive block rows,
// with row_candidate mapping each row back to its candidate. For [A unfinished, B finished with 1,
// C unfinished], rows 0 and 1 map to 0 and 2, best becomes 1, and A or C wins only with an equity
// above 1. The strict comparison keeps the earliest of equal scores.
int NNStrategy::best_move_index(const Boards& candidates, bool) const {
    const size_t n = candidates.size();
    if (n < 2) return 0;
    const Encoding encoding = encoding_for(*nn_);
    const size_t width = size_t(nn_->n_inputs());
    float* const block = candidate_block(n * width);

    std::array<int, SMALL_LIST> small_rows;
    std::array<Probs, SMALL_LIST> small_probs;
    std::vector<int> big_rows;
    std::vector<Probs> big_probs;
    int* row_candidate = small_rows.data();
    Probs* row_probs = small_probs.data();
    // Past SMALL_LIST the stack arrays would overflow, so both pointers are redirected to vectors
    // of n entries.
    if (n > SMALL_LIST) {
        big_rows.resize(n);
        big_probs.resize(n);
        row_candidate = big_rows.data();
        row_probs = big_probs.data();
    }

    double best = NO_SCORE;
    int best_index = 0;
    int rows = 0;
    for (size_t i = 0; i < n; ++i) {
        const GameResult r = check_game_over(candidates[i]);
        if (r != 0) {
            if (double(r) > best) {
                best = double(r);
                best_index = int(i);
            }
            continue;
        }
        // rows counts only encoded candidates, so row k starts at k * width and the block holds no
        // gaps for finished ones.
        encode_board(encoding, candidates[i], block + size_t(rows) * width);
        row_candidate[rows++] = int(i);
    }
    if (rows > 0) {
        nn_->forward_batch(block, row_probs, rows);
        for (int k = 0; k < rows; ++k) {
            const double e = NeuralNetwork::compute_equity(row_probs[k]);
            if (e > best) {
                best = e;
                best_index = row_candidate[k];
            }
        }
    }
    return best_index;
}

// ---- MultiNNStrategy ----

MultiNNStrategy::MultiNNStrategy(std::shared_ptr<NeuralNetwork> contact, std::shared_ptr<NeuralNetwork> crashed,
                                 std::shared_ptr<NeuralNetwork> race)
    : contact_nn_(std::move(contact)), crashed_nn_(std::move(crashed)), race_nn_(std::move(race)) {
    // Contact and race networks are required and checked against the encoding they will be fed;
    // crashed is optional.
    require_network(contact_nn_, Encoding::EXTENDED_244, "MultiNNStrategy contact");
    if (crashed_nn_) require_network(crashed_nn_, Encoding::EXTENDED_244, "MultiNNStrategy crashed");
    require_network(race_nn_, Encoding::TESAURO_196, "MultiNNStrategy race");
}

// Leaves crashed_nn_ empty, so crashed positions fall back to the contact network.
MultiNNStrategy::MultiNNStrategy(const std::string& contact_weights, const std::string& race_weights, int n_hidden)
    : contact_nn_(load_network(contact_weights, n_hidden, EXTENDED_INPUTS, "Failed to load contact weights from: ")),
      race_nn_(load_network(race_weights, n_hidden, TESAURO_INPUTS, "Failed to load race weights from: ")) {}

// Delegates with the same hidden size for all three networks.
MultiNNStrategy::MultiNNStrategy(const std::string& contact_weights, const std::string& crashed_weights,
                                 const std::string& race_weights, int n_hidden)
    : MultiNNStrategy(contact_weights, crashed_weights, race_weights, n_hidden, n_hidden, n_hidden) {}

MultiNNStrategy::MultiNNStrategy(const std::string& contact_weights, const std::string& crashed_weights,
                                 const std::string& race_weights, int n_hidden_contact, int n_hidden_crashed,
                                 int n_hidden_race)
    : contact_nn_(load_network(contact_weights, n_hidden_contact, EXTENDED_INPUTS,
                               "Failed to load contact weights from: ")),
      crashed_nn_(load_network(crashed_weights, n_hidden_crashed, EXTENDED_INPUTS,
                               "Failed to load crashed weights from: ")),
      race_nn_(load_network(race_weights, n_hidden_race, TESAURO_INPUTS, "Failed to load race weights from: ")) {}

// A missing crashed network sends crashed positions to the contact network.
const NeuralNetwork* MultiNNStrategy::select_nn(PosType type) const {
    if (type == PosType::CRASHED) return crashed_nn_ ? crashed_nn_.get() : contact_nn_.get();
    if (type == PosType::RACE) return race_nn_.get();
    return contact_nn_.get();
}

Probs MultiNNStrategy::probs_with_nn(const Board& board, PosType type) const {
    // The encoding follows the position type rather than the network, which relies on the
    // constructors having required matching input counts.
    const Encoding encoding = type == PosType::RACE ? Encoding::TESAURO_196 : Encoding::EXTENDED_244;
    return network_probs(*select_nn(type), encoding, board);
}

double MultiNNStrategy::evaluate_with_nn(const Board& board, PosType type) const {
    return NeuralNetwork::compute_equity(probs_with_nn(board, type));
}

Probs MultiNNStrategy::evaluate_probs(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return finished_game_probs(r);
    return probs_with_nn(board, classify_pos_type(board));
}

double MultiNNStrategy::evaluate(const Board& board, bool) const {
    const GameResult r = check_game_over(board);
    if (r != 0) return double(r);
    return evaluate_with_nn(board, classify_pos_type(board));
}

// Candidates are scored one by one because each may need a different network; the strict
// comparison keeps the first of equal scores.
int MultiNNStrategy::best_move_index(const Boards& candidates, bool) const {
    if (candidates.size() < 2) return 0;
    double best = NO_SCORE;
    int best_index = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const GameResult r = check_game_over(candidates[i]);
        const double e = r != 0 ? double(r) : evaluate_with_nn(candidates[i], classify_pos_type(candidates[i]));
        if (e > best) {
            best = e;
            best_index = int(i);
        }
    }
    return best_index;
}

}  // namespace orvane
