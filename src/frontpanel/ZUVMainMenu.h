#pragma once

#include "OLEDPage.h"

// The front panel's main menu. For now it only leads back to the status
// page; its pages come with the menu's own work.
class ZUVMainMenu : public MenuOLEDPage {
public:
    explicit ZUVMainMenu(OLEDPage* parent);

    void itemSelected(const std::string& item) override;
};
