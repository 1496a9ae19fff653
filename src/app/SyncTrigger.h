#pragma once

namespace vendaro {

// Where a request for a backup run came from. In memory only, never stored.
enum class SyncTrigger {
    launch,  // 15 s after launching has finished
    wake,    // 30 s after a wake from sleep
    timer,   // the hourly timer
    network, // 30 s after the network came back, when the last run failed for want of it
    manual,  // the user, from the menu
};

} // namespace vendaro
