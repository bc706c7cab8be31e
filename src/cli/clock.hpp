// The clock of every timed report.
#pragma once

namespace morvek {

// Monotonic seconds; only differences are meaningful.
double now_s();

}  // namespace morvek
