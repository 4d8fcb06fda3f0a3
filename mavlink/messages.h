#pragma once
// Typed messages and enum values of the MAVLink "common" dialect; the generated code lives in
// mavlink/generated/ (made by tools/node/gen-mavlink-table.js).
#include "mavlink/generated/messages.h"  // IWYU pragma: export
