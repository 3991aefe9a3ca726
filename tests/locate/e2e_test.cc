// Host-less URLs end to end.
#include <gtest/gtest.h>
