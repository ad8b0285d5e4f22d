// td_train built against the former engine, as a plugin that exports only
// this entry point (everything else stays local, so it cannot clash with the
// current engine loaded beside it).

#include "td_train_workload.h"

extern "C" double td_train_former_run(int n_games, int n_hidden, unsigned seed, const char* dir, const char* name) {
    return orvane::bench::td_train_cpu_seconds(n_games, n_hidden, seed, dir, name);
}
