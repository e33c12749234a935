#include "ZUVMainMenu.h"

ZUVMainMenu::ZUVMainMenu(OLEDPage* parent) : MenuOLEDPage("Main Menu", { "Back" }, parent) {
}

void ZUVMainMenu::itemSelected(const std::string& item) {
    if (item == "Back" && parent) {
        SetCurrentPage(parent);
    }
}
