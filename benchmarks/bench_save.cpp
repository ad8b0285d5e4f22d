// Time of one weight-file save: create the temporary file, write, sync, rename
// and sweep the folder for leftovers of the same target. Syncing dominates and
// depends on the disk, so the figures compare builds on one machine only.
//
// Usage: bench_save [folder] [saves]  (default: a fresh folder under the
// system's temporary folder, 200 saves per network).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "network.h"

using namespace orvane;

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
    const char* name;
    int hidden;
    int inputs;
};

// The median keeps a few slow syncs from hiding the typical save.
double median_save_microseconds(const NeuralNetwork& net, const std::string& path, int saves) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(saves));
    for (int i = 0; i < saves; ++i) {
        const auto t0 = Clock::now();
        if (!net.save_weights(path)) {
            std::fprintf(stderr, "save to %s failed\n", path.c_str());
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(times.begin(), times.begin() + saves / 2, times.end());
    return times[static_cast<std::size_t>(saves / 2)];
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool own_folder = argc < 2;
    const fs::path folder = own_folder ? fs::temp_directory_path() / ("bench_save." + std::to_string(::getpid()))
                                       : fs::path(argv[1]);
    const int saves = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    fs::create_directories(folder);

    const Shape shapes[] = {{"small (10 x 194)", 10, 194}, {"2 MB (2000 x 250)", 2000, 250}};
    for (const Shape& shape : shapes) {
        const NeuralNetwork net(shape.hidden, shape.inputs, 0.1f, 1);
        const std::string path = (folder / "net.weights").string();
        median_save_microseconds(net, path, std::min(saves, 10));  // warm the file system
        const double us = median_save_microseconds(net, path, saves);
        std::printf("%-20s %8.1f us per save (median of %d, %ju bytes)\n", shape.name, us, saves,
                    static_cast<std::uintmax_t>(fs::file_size(path)));
    }
    if (own_folder) fs::remove_all(folder);
    return 0;
}
