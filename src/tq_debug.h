// Debug hooks kept for applications that link against them. Nothing is logged: they do nothing,
// and the variables are never read or written. Declared in the public header (C++ linkage).
#pragma once

#include "tq_api.h"
