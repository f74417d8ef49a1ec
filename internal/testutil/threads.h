#pragma once

namespace velto::testutil {

// Threads of this process right now, to check that closed objects leave
// none behind.
int ThreadCount();

}  // namespace velto::testutil
