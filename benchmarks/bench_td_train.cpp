// CPU seconds of one td_train run (seed 42, checkpoints only at the start and
// the end) on the calling thread. When the former engine's plugin is at hand
// (built with -DORVANE_FORMER_SOURCE_DIR=... -DORVANE_FORMER_ENGINE_LIB=...,
// or named as the fourth argument), the former and the current code train
// alternately in this one process; the best time of each, their ratio and
// whether both wrote the same weight bytes are printed.
//
// A former tree and its engine library, for example:
//   git archive 1195667 | tar -x -C /tmp/former
//   cmake -S /tmp/former -B /tmp/former/build -G Ninja -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCHMARKS=OFF
//   cmake --build /tmp/former/build --target orvane_engine
// then -DORVANE_FORMER_SOURCE_DIR=/tmp/former
//      -DORVANE_FORMER_ENGINE_LIB=/tmp/former/build/liborvane_engine.a
//
// usage: bench_td_train [games=3000] [hidden=120] [rounds=3] [former plugin]

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "td_train_workload.h"

namespace {

#ifdef TD_TRAIN_FORMER_PLUGIN
const char* const DEFAULT_PLUGIN = TD_TRAIN_FORMER_PLUGIN;
#else
const char* const DEFAULT_PLUGIN = nullptr;
#endif

constexpr unsigned SEED = 42;

using FormerRun = double (*)(int, int, unsigned, const char*, const char*);

FormerRun load_former(const char* path) {
    if (!path) return nullptr;
    // Stays loaded to the end: its thread-local scratch is freed at thread exit.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "former plugin not loaded: %s\n", dlerror());
        return nullptr;
    }
    return reinterpret_cast<FormerRun>(dlsym(handle, "td_train_former_run"));
}

// Standard output goes to /dev/null while alive: the trainers print their
// checkpoint lines.
class Silence {
public:
    Silence() {
        flush();
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Silence() {
        flush();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

private:
    static void flush() {
        std::cout.flush();
        std::fflush(stdout);
    }
    int saved_;
};

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    const int games = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
    const int hidden = argc > 2 ? std::max(1, std::atoi(argv[2])) : 120;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const FormerRun former = load_former(argc > 4 ? argv[4] : DEFAULT_PLUGIN);

    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("bench_td_train." + std::to_string(getpid()));
    fs::create_directories(dir);

    // Alternating runs, best of each: the machine may be busy.
    double best_current = 1e9, best_former = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const Silence quiet;
        if (former) best_former = std::min(best_former, former(games, hidden, SEED, dir.c_str(), "former"));
        best_current = std::min(best_current,
                                orvane::bench::td_train_cpu_seconds(games, hidden, SEED, dir.string(), "current"));
    }
    if (former) {
        const bool same = file_bytes(dir / "former.weights") == file_bytes(dir / "current.weights");
        std::printf("td_train (%d games, %d hidden, seed %u, best of %d): former %.2f s CPU, current %.2f s CPU, "
                    "current/former %.2f, weights %s\n",
                    games, hidden, SEED, rounds, best_former, best_current, best_current / best_former,
                    same ? "identical" : "DIFFER");
    } else {
        std::printf("td_train (%d games, %d hidden, seed %u, best of %d): current %.2f s CPU (no former plugin)\n",
                    games, hidden, SEED, rounds, best_current);
    }
    fs::remove_all(dir);
    return 0;
}
