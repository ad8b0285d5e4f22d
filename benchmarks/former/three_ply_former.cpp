// The 3-ply workload built against the former engine, as a plugin that
// exports only these three entry points (everything else stays local, so it
// cannot clash with the current engine loaded beside it).

#include "three_ply_workload.h"

extern "C" {

void* three_ply_open(int n_decisions) { return new orvane::bench::ThreePlyWorkload(n_decisions); }

double three_ply_run(void* workload, int* choices) {
    return static_cast<orvane::bench::ThreePlyWorkload*>(workload)->run(choices);
}

void three_ply_close(void* workload) { delete static_cast<orvane::bench::ThreePlyWorkload*>(workload); }
}
