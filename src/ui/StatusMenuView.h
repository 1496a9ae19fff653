#pragma once

#include "ui/MenuModel.h"

namespace vendaro {

// The status item and its menu on screen. The view builds the rows of menuLayout() once and
// from then on only applies whole models; it sends each command's id to the controller and
// asks for a refresh before the menu opens. Main queue only.
class StatusMenuView {
public:
    virtual ~StatusMenuView() = default;
    virtual void apply(const MenuModel& model) = 0;
};

} // namespace vendaro
