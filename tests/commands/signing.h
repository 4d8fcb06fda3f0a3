#pragma once
// The platform's signer for tests: TestSigner and command_body live with the other stand-ins
// for the platform in testpeers/.
#include "testpeers/signer.h"  // IWYU pragma: export
