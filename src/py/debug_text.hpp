// The debug form of strings used by representations.
#pragma once

#include "json/debug.hpp"
