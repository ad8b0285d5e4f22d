// Filling the bearoff tables: backward induction over the one-sided positions,
// and the little-endian database file.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

#include "atomic_file.h"
#include "bearoff.h"
#include "bearoff_successors.h"
#include "cancellation.h"

namespace orvane {

namespace {

constexpr int N_ROLLS = BearoffDB::N_ROLLS;  // entries of a distribution row
constexpr int N_DICE = 21;                   // entries of the roll table
constexpr uint32_t N_POSITIONS = BearoffDB::N_POSITIONS;

struct Roll {
    int die1, die2, weight;
};

constexpr Roll ROLLS[N_DICE] = {
    {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}, {6, 6, 1}, {1, 2, 2},
    {1, 3, 2}, {1, 4, 2}, {1, 5, 2}, {1, 6, 2}, {2, 3, 2}, {2, 4, 2}, {2, 5, 2},
    {2, 6, 2}, {3, 4, 2}, {3, 5, 2}, {3, 6, 2}, {4, 5, 2}, {4, 6, 2}, {5, 6, 2},
};

int pip_count(const int* c) {
    int pips = 0;
    for (int i = 0; i < BearoffDB::N_POINTS; ++i) pips += c[i] * (i + 1);
    return pips;
}

int checker_total(const int* c) {
    int total = 0;
    for (int i = 0; i < BearoffDB::N_POINTS; ++i) total += c[i];
    return total;
}

// Indexes with at least `min_checkers` checkers, by ascending pip count: every
// bear-off move lowers the pip count, so successors come first.
std::vector<uint32_t> indexes_by_pips(int min_checkers) {
    std::vector<std::pair<int, uint32_t>> keyed;
    keyed.reserve(N_POSITIONS);
    int c[BearoffDB::N_POINTS];
    for (uint32_t i = 0; i < N_POSITIONS; ++i) {
        BearoffDB::index_to_position(i, c);
        if (checker_total(c) >= min_checkers) keyed.emplace_back(pip_count(c), i);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> order;
    order.reserve(keyed.size());
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
}

// The gammon rows, each roll's successor given by choose(index, counts, roll
// number) as the main pass picks it.
template <class ChooseFn>
void fill_gammon_rows(BearoffDB& db, const ChooseFn& choose) {
    int32_t rows = 0;
    for (uint32_t i = 0; i < N_POSITIONS; ++i)
        db.gammon_index[i] = db.checkers_on_board(i) == BearoffDB::MAX_CHECKERS ? rows++ : -1;
    db.gammon_dists.assign(static_cast<size_t>(rows), BearoffDB::Row{});

    constexpr double SCALE = 36.0 * 65535.0;
    constexpr double CERTAIN = 1.0 - 0.5 / 65535.0;
    int c[BearoffDB::N_POINTS];
    for (uint32_t i : indexes_by_pips(BearoffDB::MAX_CHECKERS)) {
        throw_if_cancelled();
        BearoffDB::index_to_position(i, c);
        double acc[N_ROLLS] = {};
        for (int r = 0; r < N_DICE; ++r) {
            // A successor that has borne a checker off can no longer be gammoned.
            const uint16_t* g = db.get_gammon_distribution(choose(i, c, r));
            if (g == nullptr) continue;
            for (int n = 0; n + 1 < N_ROLLS; ++n) acc[n + 1] += ROLLS[r].weight * static_cast<double>(g[n]);
        }
        BearoffDB::Row& row = db.gammon_dists[static_cast<size_t>(db.gammon_index[i])];
        row[0] = 65535;
        for (int n = 1; n < N_ROLLS; ++n) {
            const double v = acc[n] / SCALE;
            if (v >= CERTAIN)
                row[n] = 65535;
            else if (v > -0.5 / 65535.0)
                row[n] = static_cast<uint16_t>(std::trunc(v * 65535.0 + 0.5));
            else
                row[n] = 0;
        }
    }
}

// --- file helpers -----------------------------------------------------------

template <class T>
void to_little_endian(T* data, size_t count) {
    if constexpr (std::endian::native != std::endian::little) {
        for (size_t i = 0; i < count; ++i) {
            auto bytes = std::bit_cast<std::array<unsigned char, sizeof(T)>>(data[i]);
            std::reverse(bytes.begin(), bytes.end());
            data[i] = std::bit_cast<T>(bytes);
        }
    } else {
        (void)data;
        (void)count;
    }
}

template <class T>
bool write_block(AtomicFile& out, const T* data, size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        return out.write(data, count * sizeof(T));
    } else {
        std::vector<T> copy(data, data + count);
        to_little_endian(copy.data(), count);
        return out.write(copy.data(), count * sizeof(T));
    }
}

template <class T>
bool read_block(std::ifstream& in, T* data, size_t count) {
    const auto bytes = static_cast<std::streamsize>(count * sizeof(T));
    if (!in.read(reinterpret_cast<char*>(data), bytes) || in.gcount() != bytes) return false;
    to_little_endian(data, count);
    return true;
}

constexpr size_t HEADER_WORDS = 7;
constexpr size_t ROW_BYTES = sizeof(BearoffDB::Row);

}  // namespace

void BearoffDB::generate() {
    init_binom();
    // A generation stopped part-way puts back what the database held.
    struct Restore {
        BearoffDB& db;
        std::unique_ptr<BearoffDB> saved;
        bool done = false;
        ~Restore() {
            if (!done) db = std::move(*saved);
        }
    } restore{*this, std::make_unique<BearoffDB>(*this)};
    loaded = false;
    const std::vector<uint32_t> order = indexes_by_pips(0);

    dist[0] = Row{};
    dist[0][0] = 65535;
    mean_rolls[0] = 0.0f;

    // The gammon pass picks the same successors: remember those of the
    // 15-checker positions, which are the last indexes.
    std::vector<uint32_t> full_successors(size_t(N_GAMMON_POSITIONS) * N_DICE);
    int c[N_POINTS];
    for (uint32_t i : order) {
        if (i == 0) continue;
        throw_if_cancelled();
        index_to_position(i, c);
        double acc[N_ROLLS] = {};
        double total_weight = 0.0;
        for (int r = 0; r < N_DICE; ++r) {
            const Roll& roll = ROLLS[r];
            const uint32_t next = bearoff_best_successor(mean_rolls.data(), c, roll.die1, roll.die2);
            if (i >= FIRST_FULL_POSITION) full_successors[size_t(i - FIRST_FULL_POSITION) * N_DICE + size_t(r)] = next;
            const Row& s = dist[next];
            // One more roll than the successor needs; its last entry falls off.
            for (int n = 0; n + 1 < N_ROLLS; ++n) acc[n + 1] += roll.weight * static_cast<double>(s[n]);
            total_weight += roll.weight;
        }

        double v[N_ROLLS];
        v[0] = 0.0;
        for (int n = 1; n < N_ROLLS; ++n) v[n] = acc[n] / 65535.0 / total_weight;

        // Round each entry, then give the rounding remainder to the first
        // largest entry so the row sums to exactly 65535.
        int64_t q[N_ROLLS];
        int64_t sum = 0;
        int m = 0;
        for (int n = 0; n < N_ROLLS; ++n) {
            q[n] = static_cast<int64_t>(std::trunc(v[n] * 65535.0 + 0.5));
            sum += q[n];
            if (v[n] > v[m]) m = n;
        }
        q[m] += 65535 - sum;

        double mean = 0.0;
        for (int n = 0; n < N_ROLLS; ++n) {
            dist[i][n] = static_cast<uint16_t>(std::clamp<int64_t>(q[n], 0, 65535));
            mean += static_cast<double>(n) * dist[i][n] / 65535.0;
        }
        mean_rolls[i] = static_cast<float>(mean);
    }

    fill_gammon_rows(*this, [&](uint32_t i, const int*, int r) {
        return full_successors[size_t(i - FIRST_FULL_POSITION) * N_DICE + size_t(r)];
    });
    loaded = true;
    content_.renew();
    restore.done = true;
}

void BearoffDB::generate_gammon_distributions() {
    init_binom();
    fill_gammon_rows(*this, [this](uint32_t, const int* c, int r) {
        return bearoff_best_successor(mean_rolls.data(), c, ROLLS[r].die1, ROLLS[r].die2);
    });
    content_.renew();
}

bool BearoffDB::save(const std::string& path) const {
    if (!loaded) return false;
    AtomicFile out(path);
    const uint32_t header[HEADER_WORDS] = {MAGIC, VERSION, N_POINTS, MAX_CHECKERS, N_ROLLS, N_POSITIONS,
                                           static_cast<uint32_t>(gammon_dists.size())};
    bool ok = write_block(out, header, HEADER_WORDS);
    ok = ok && write_block(out, dist.data()->data(), dist.size() * N_ROLLS);
    ok = ok && write_block(out, mean_rolls.data(), mean_rolls.size());
    ok = ok && write_block(out, gammon_index.data(), gammon_index.size());
    if (ok && !gammon_dists.empty()) ok = write_block(out, gammon_dists.data()->data(), gammon_dists.size() * N_ROLLS);
    return ok && out.commit();
}

bool BearoffDB::load(const std::string& path) {
    if (!is_file_path(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;

    uint32_t header[HEADER_WORDS];
    if (!read_block(in, header, HEADER_WORDS)) return false;
    // Every 15-checker position has a gammon row, so the row count is fixed too.
    const uint32_t expected[HEADER_WORDS] = {MAGIC, VERSION, N_POINTS, MAX_CHECKERS, N_ROLLS, N_POSITIONS,
                                             N_GAMMON_POSITIONS};
    if (!std::equal(expected, expected + HEADER_WORDS, header)) return false;
    const uint64_t n_gammon_rows = header[HEADER_WORDS - 1];

    // Refuse a row count the file cannot hold before allocating for it.
    const std::streamoff body_start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff file_end = in.tellg();
    in.seekg(body_start);
    if (!in || body_start < 0 || file_end < body_start) return false;
    const uint64_t needed = N_POSITIONS * (ROW_BYTES + sizeof(float) + sizeof(int32_t)) + n_gammon_rows * ROW_BYTES;
    if (static_cast<uint64_t>(file_end - body_start) < needed) return false;

    // Everything is read into temporaries: a bad file leaves the object as it was.
    auto new_dist = std::make_unique<std::array<Row, N_POSITIONS>>();
    auto new_mean = std::make_unique<std::array<float, N_POSITIONS>>();
    auto new_index = std::make_unique<std::array<int32_t, N_POSITIONS>>();
    std::vector<Row> new_gammon(static_cast<size_t>(n_gammon_rows));
    if (!read_block(in, new_dist->data()->data(), N_POSITIONS * N_ROLLS)) return false;
    if (!read_block(in, new_mean->data(), N_POSITIONS)) return false;
    if (!read_block(in, new_index->data(), N_POSITIONS)) return false;
    if (!new_gammon.empty() && !read_block(in, new_gammon.data()->data(), new_gammon.size() * N_ROLLS))
        return false;
    for (int32_t row : *new_index)
        if (row < -1 || static_cast<int64_t>(row) >= static_cast<int64_t>(n_gammon_rows)) return false;
    // Means enter equities and move choices; a NaN or infinite one would poison them unseen.
    for (float mean : *new_mean)
        if (!std::isfinite(mean)) return false;

    init_binom();
    dist = *new_dist;
    mean_rolls = *new_mean;
    gammon_index = *new_index;
    gammon_dists = std::move(new_gammon);
    loaded = true;
    content_.renew();
    return true;
}

}  // namespace orvane
