#pragma once

class QMenu;
class QWidget;

namespace corvane {

// Makes the application's pop-up windows (menus, the lists of combo boxes) children of the
// application in the accessibility tree while they are shown. Qt leaves them out, so assistive
// technology that walks the tree from the application never finds an open menu or its entries.
// Called once at start-up; later calls change nothing.
void installAccessibility();

// Closes `menu` whenever one of its entries is triggered. A click closes a menu by itself; an
// entry triggered through accessibility (its "Press" action) does not, and the menu would stay
// open over the screen after doing its work.
void closeOnTrigger(QMenu* menu);

// Puts the controls below `root` that Tab reaches in the order a person reads them: the order of
// the layouts (a column top to bottom, a row left to right), everything inside one item before
// the next (so a column is read to its end before the column beside it), shown or not. Qt's own
// order is the order of creation, which moved widgets and controls made later (chips, the
// session bar) leave behind.
void followReadingOrder(QWidget* root);

} // namespace corvane
