#include "ui/common/platform_texts.h"

namespace corvane {

ControlUnavailableTexts controlUnavailableTexts(DisplaySession session) {
    // Nothing to switch on in a settings page: on X11 the server lacks the XTest extension, on
    // Wayland the desktop lacks the remote-desktop portal. The buttons check again.
    if (session == DisplaySession::wayland)
        return {
            QStringLiteral("Questo desktop Wayland non offre il portale per il controllo remoto: il tecnico "
                           "non può vedere lo schermo né usare mouse e tastiera. Installa "
                           "xdg-desktop-portal con il modulo del tuo desktop (per GNOME "
                           "xdg-desktop-portal-gnome), poi premi Verifica."),
            QStringLiteral("Portale del desktop assente: verifica di nuovo"), false};
    return {QStringLiteral("Il server X non offre l'estensione XTest: il tecnico vede lo schermo ma non può "
                           "usare mouse e tastiera. Avvia una sessione X11 con XTest, poi premi Verifica."),
            QStringLiteral("XTest assente: verifica di nuovo"), false};
}

QString autostartUnavailableText() {
    return QStringLiteral("L'avvio automatico non è disponibile su questo sistema.");
}

} // namespace corvane
