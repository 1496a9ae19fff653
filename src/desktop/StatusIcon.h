#pragma once

#include "ui/MenuModel.h"

#include <QColor>
#include <QIcon>
#include <QImage>

class QPainter;

namespace vendaro {

// The status item's figure: the outline of a database cylinder, with a warning badge in the
// lower right corner for the attention state. Everything here runs on the main (GUI) thread.

// The figure is described on a square canvas of this many points.
inline constexpr int kStatusIconCanvas = 18;

// The theme icons a panel can recolour for light and dark panels (installed under hicolor).
inline constexpr char kNormalThemeIconName[] = "de.vendaro.Backup-symbolic";
inline constexpr char kAttentionThemeIconName[] = "de.vendaro.Backup-attention-symbolic";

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

// The icon the status item shows for `kind`: the symbolic theme icon when the current theme
// has it under exactly that name (panels recolour only theme icons), else the drawn figure.
QIcon statusIcon(StatusIconKind kind);

} // namespace vendaro
