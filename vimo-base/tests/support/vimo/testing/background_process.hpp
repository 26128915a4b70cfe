#pragma once
// BackgroundProcess lives with the other child-process runners.
#include "vimo/testing/process.hpp"
