// 3-ply move choices of a five-network game-plan strategy (hidden 128) with the
// PubEval reply pre-filter, filter 8 candidates within 0.16, on one thread.
// When the former engine's plugin is at hand (built with
// -DORVANE_FORMER_SOURCE_DIR=... -DORVANE_FORMER_ENGINE_LIB=..., or named as
// the third argument), the former and the current code run the same decisions
// alternately in this one process, and the ratio and a check that both choose
// alike are printed.
//
// usage: bench_three_ply [decisions=20] [rounds=3] [former plugin]

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "three_ply_workload.h"

namespace {

#ifdef THREE_PLY_FORMER_PLUGIN
const char* const DEFAULT_PLUGIN = THREE_PLY_FORMER_PLUGIN;
#else
const char* const DEFAULT_PLUGIN = nullptr;
#endif

// The former engine's workload behind the plugin's three entry points.
class FormerWorkload {
public:
    FormerWorkload(const char* path, int n_decisions) {
        if (!path) return;
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            std::fprintf(stderr, "former plugin not loaded: %s\n", dlerror());
            return;
        }
        auto open = reinterpret_cast<void* (*)(int)>(dlsym(handle_, "three_ply_open"));
        run_ = reinterpret_cast<double (*)(void*, int*)>(dlsym(handle_, "three_ply_run"));
        close_ = reinterpret_cast<void (*)(void*)>(dlsym(handle_, "three_ply_close"));
        if (open && run_ && close_) workload_ = open(n_decisions);
    }
    ~FormerWorkload() {
        if (workload_) close_(workload_);
        // The plugin stays loaded: its thread-local scratch is freed at thread exit.
    }
    bool available() const { return workload_ != nullptr; }
    double run(int* choices) const { return run_(workload_, choices); }

private:
    void* handle_ = nullptr;
    void* workload_ = nullptr;
    double (*run_)(void*, int*) = nullptr;
    void (*close_)(void*) = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char* plugin = argc > 3 ? argv[3] : DEFAULT_PLUGIN;

    const orvane::bench::ThreePlyWorkload current(n);
    const FormerWorkload former(plugin, n);
    const int size = current.size();
    std::vector<int> now(static_cast<std::size_t>(size)), then(static_cast<std::size_t>(size));

    // Alternating runs, best of each: the machine may be busy.
    double best_current = 1e9, best_former = 1e9;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
        if (former.available()) {
            best_former = std::min(best_former, former.run(then.data()));
            best_current = std::min(best_current, current.run(now.data()));
            same = same && now == then;
        } else {
            best_current = std::min(best_current, current.run(now.data()));
        }
    }
    if (former.available())
        std::printf("3-ply move choice (%d decisions, 1 thread): former %.1f ms, current %.1f ms each, ratio %.2fx, "
                    "choices %s\n",
                    size, 1e3 * best_former / size, 1e3 * best_current / size, best_former / best_current,
                    same ? "identical" : "DIFFER");
    else
        std::printf("3-ply move choice (%d decisions, 1 thread): current %.1f ms each (no former plugin)\n", size,
                    1e3 * best_current / size);
    return 0;
}
