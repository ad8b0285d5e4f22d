/*
 * Validates score and search-depth arguments before any engine work: valid_score decides whether a
 * score is accepted, away_fault words the refusal, and the overload taking an ArgName puts
 * arg_label in front, giving e.g. "positions[3]: away1=0, away2=3: ...".
 */
#include "arg_checks.h"

#include <stdexcept>

#include "cubeful.h"

namespace orvane {

namespace {

constexpr int MAX_AWAY = 25;

bool valid_score(int away1, int away2) {
    // Money play needs both counts at 0, so a mixed pair such as (0, 3) falls through to the range
    // test and is refused.
    if (away1 == 0 && away2 == 0) return true;
    return away1 >= 1 && away1 <= MAX_AWAY && away2 >= 1 && away2 <= MAX_AWAY;
}

std::string away_fault(int away1, int away2) {
    std::string fault = "away1=";
    fault += std::to_string(away1);
    fault += ", away2=";
    fault += std::to_string(away2);
    fault += ": away counts must both be 0 (money) or both from 1 to ";
    fault += std::to_string(MAX_AWAY);
    return fault;
}

}  // namespace

std::string arg_label(ArgName where) {
    std::string label = where.name;
    if (where.index >= 0) {
        label += '[';
        label += std::to_string(where.index);
        label += ']';
    }
    return label;
}

void check_away_counts(int away1, int away2) {
    if (!valid_score(away1, away2)) throw std::invalid_argument(away_fault(away1, away2));
}

void check_away_counts(int away1, int away2, ArgName where) {
    if (!valid_score(away1, away2)) throw std::invalid_argument(arg_label(where) + ": " + away_fault(away1, away2));
}

void check_depth_limit(int n_plies, int limit) {
    // A depth equal to the limit passes; only deeper searches throw.
    if (n_plies > limit) throw depth_limit_error(limit);
}

}  // namespace orvane
