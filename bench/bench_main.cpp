// The simulator benchmark program's main: the shared runner, after the simulator is made quiet.
#include "bench_support.h"

int main(int argc, char **argv) {
    // The simulator applies its default scenario at load unless told otherwise; none of it may
    // run behind the benchmarks.
    return bxbench::runMain(argc, argv, &bxbench::resetSimulator);
}
