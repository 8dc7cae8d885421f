// The benchmark program: Google Benchmark's runner, plus --bx_samples_out=<file> for the raw
// latency samples that scripts/plot_bench.py draws, and the machine's state as run context.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

std::string firstLine(const char *path) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        return "";
    }
    char line[256] = {};
    if (std::fgets(line, sizeof line, file) == nullptr) {
        line[0] = '\0';
    }
    std::fclose(file);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    std::string samplesPath;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        constexpr const char *kOption = "--bx_samples_out=";
        if (std::strncmp(argv[i], kOption, std::strlen(kOption)) == 0) {
            samplesPath = argv[i] + std::strlen(kOption);
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    // The simulator applies its default scenario at load unless told otherwise; none of it may
    // run behind the benchmarks.
    bxbench::resetSimulator();
    benchmark::AddCustomContext("loadavg_at_start", firstLine("/proc/loadavg"));
    benchmark::AddCustomContext("kernel", firstLine("/proc/sys/kernel/osrelease"));
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!samplesPath.empty() && !bxbench::writeSamples(samplesPath)) {
        std::fprintf(stderr, "cannot write %s\n", samplesPath.c_str());
        return 1;
    }
    return 0;
}
