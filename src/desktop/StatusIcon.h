#pragma once

#include "base/ProductIdentity.h"
#include "ui/MenuModel.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRgb>

#include <string_view>

class QPainter;

namespace vendaro {

// The status item's figure: the outline of a database cylinder, with a warning badge in the
// lower right corner for the attention state. Everything here runs on the main (GUI) thread.

// The figure is described on a square canvas of this many points.
inline constexpr int kStatusIconCanvas = 18;

// The theme icons a panel can recolour for light and dark panels (installed under hicolor).
inline constexpr char kNormalThemeIconName[] = "de.vendaro.Backup-symbolic";
inline constexpr char kAttentionThemeIconName[] = "de.vendaro.Backup-attention-symbolic";
// Written out as the installed files are named; they follow the program's identifier.
static_assert(std::string_view(kNormalThemeIconName).starts_with(kProgramIdentifier) &&
              std::string_view(kAttentionThemeIconName).starts_with(kProgramIdentifier));

// Draws the figure in black into the 18 x 18 canvas at the painter's origin (Qt's y-down
// coordinates; scale the painter to draw it larger). The badge clears pixels, so the target
// must be a transparent image of its own. Leaves the painter's state as it found it.
void drawStatusIcon(QPainter& painter, bool badge);

// The figure rendered at `side` x `side` logical pixels for a device pixel ratio, in `colour`:
// the geometry is scaled, so every size is drawn crisp.
QImage renderStatusIcon(bool badge, int side, qreal devicePixelRatio, const QColor& colour);

// The drawn figures, each created once on first use and kept for the life of the process. They
// render at whatever size and scale a panel asks for, in the application palette's WindowText
// colour at the time they are rendered.
QIcon normalIcon();
QIcon attentionIcon();

// The outlined figure: dark lines inside a light outline, so that it reads on a light panel by
// its lines and on a dark one by its outline, whatever the panel does with it. For panels that
// draw an icon as they get it (Plasma, MATE, LXQt, every XEmbed tray).
inline constexpr QRgb kOutlinedFigureColour = 0xff1c1c1c;
inline constexpr QRgb kOutlinedHaloColour = 0xfff6f6f6;
// The outline's width in points of the canvas; the exclamation mark's holes fill with it.
inline constexpr qreal kOutlineWidth = 1.0;

QImage renderOutlinedStatusIcon(bool badge, int side, qreal devicePixelRatio);
QIcon outlinedNormalIcon();
QIcon outlinedAttentionIcon();

// Whether the panels of the desktop named by XDG_CURRENT_DESKTOP (a ':'-separated list) recolour
// a symbolic theme icon for their own background: Xfce's and GNOME's AppIndicator extension do;
// Plasma's tray, MATE's notification area and LXQt's tray draw it in the SVG's grey.
bool panelRecoloursSymbolicIcons(std::string_view currentDesktop);

// Where the status item's icon comes from.
enum class StatusIconSource { themeSymbolic, outlined };

// The symbolic theme icon only where it is handed over by name (the StatusNotifierItem route),
// the panel recolours it and the theme has it; everything else gets the outlined figure.
StatusIconSource chooseStatusIconSource(bool statusNotifierRoute, std::string_view currentDesktop,
                                        bool themeIconInstalled);

// Whether the current theme has the symbolic icon of `kind` under exactly its name.
bool hasSymbolicThemeIcon(StatusIconKind kind);

// The icon the status item shows for `kind` on its route, on the desktop named by
// XDG_CURRENT_DESKTOP.
QIcon statusIcon(StatusIconKind kind, bool statusNotifierRoute, std::string_view currentDesktop);

} // namespace vendaro
