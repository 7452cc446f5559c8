// One picture of every style in each status, every helper, icon and built-in image.
#pragma once

#include <QImage>

namespace dc::ui {

// Needs a QGuiApplication.
QImage render_contact_sheet(float scale = 1.0f);

}  // namespace dc::ui
