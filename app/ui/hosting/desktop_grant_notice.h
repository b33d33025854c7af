#pragma once

#include <QDialog>

namespace corvane {

// Shown on a Wayland host while the desktop's own sharing dialog waits for the person, after they
// accepted the request in Corvane: says what to do there. It has no buttons of its own (the
// answer is given in the desktop's dialog) and closes when that dialog is answered.
class DesktopGrantNotice : public QDialog {
    Q_OBJECT
public:
    explicit DesktopGrantNotice(QWidget* parent = nullptr);

    static QString titleText();
    static QString instructionText();
};

} // namespace corvane
