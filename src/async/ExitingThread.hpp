#pragma once

namespace quorvane {

/// For the process's exit, on the thread that exits: when that thread was running work of
/// DispatchQueues (the exit was called from inside it), that work never returns, and each of those
/// queues goes on with its next work on the pool as if it had; the thread holds their turns no
/// more. The main queue's turn stays with the thread: the host's reports and promise handlers run
/// there, and what closes the library's sessions does not.
void leaveQueuesOfExitingThread();

}  // namespace quorvane
