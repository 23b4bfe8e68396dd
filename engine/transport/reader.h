#pragma once
// The record reader lives with the public headers (the parts read records too); the transport's
// files name it by its old place.
#include "korvex/wire_bytes.h"
