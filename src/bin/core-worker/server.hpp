#pragma once
// The worker process: start-up from the command line and the token, then the accept loop that
// serves one connection at a time until `shutdown`.

namespace tovir::worker {

/// Runs the worker; returns the process exit status (0 after `shutdown`, 1 after a start-up or
/// loop error, which has then been reported as one "Error: " line on standard error).
int run_worker(int argc, char** argv);

}  // namespace tovir::worker
