// Scenario text: parsing and timed plugging of the simulated reader library.
#include <gtest/gtest.h>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
