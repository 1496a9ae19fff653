#pragma once

namespace vendaro {

// Whether Qt will find a display to show the tray on: a Wayland session (WAYLAND_DISPLAY), an
// X server that accepts a connection (DISPLAY), or a platform chosen explicitly
// (QT_QPA_PLATFORM, as the tests' offscreen one). Without one Qt would end the process with
// its own English abort; the agent says so in German instead. Call before QApplication.
bool graphicalSessionAvailable();

// What the agent prints to standard error before it exits with 1 when there is none.
inline constexpr const char* kNoGraphicalSessionMessage =
    "vendaro-backup: Keine grafische Sitzung gefunden (weder Wayland noch ein erreichbares X-Display).\n"
    "Das Programm zeigt sich im Infobereich der Kontrollleiste und braucht dafür eine Desktop-Sitzung.\n"
    "Ohne Desktop holt \u201evendaro-backup-sync\u201c Backup und Berichte.\n";

} // namespace vendaro
