#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace corvane {

struct IncomingRequest;

// The rules the home page and the session panel apply, kept apart from the widgets.

// The nine digits of a typed remote ID (every other character dropped), or none when not
// exactly nine digits remain.
std::optional<QString> remoteIdDigits(const QString& typed);

// A typed remote ID grouped as IDs are shown ("312 894 070"), for the field while the user types.
// Only a text of digits and spaces is regrouped; any other text stays as typed. `cursor`, a
// position in `typed`, comes back as the position after the same digit in the grouped text.
struct GroupedId {
    QString text;
    int cursor = 0;
};
GroupedId groupTypedId(const QString& typed, int cursor);

// Why `connect` must stop, checked in this order: the own ID, a hosted session running, no
// registration. None when the viewer may open.
std::optional<QString> connectRefusal(const QString& id, const std::optional<QString>& ownId,
                                      bool hostingSession);

// The status line of the ID card: the signaling notice when present, else the standard line for
// registered or not.
QString deviceStatusLine(const std::optional<QString>& ownId, const std::optional<QString>& notice);

// The body of the home page is wide from this width on.
inline constexpr qreal wideLayoutWidth = 860;
inline bool isWideLayout(qreal bodyWidth) {
    return bodyWidth >= wideLayoutWidth;
}

// The session panel's name for the technician: e-mail, else a non-empty name, else "Operatore remoto".
QString technicianName(const IncomingRequest* request);
// The session bar's: e-mail, else the formatted ID of the peer.
QString technicianLabel(const IncomingRequest* request, const QString& peerId);

// How long the host's notice `text` keeps the snack bar before the next notice may replace it:
// why a session could not start ("Impossibile condividere lo schermo: …") stays readable for
// its whole time, though the session's end is announced right after it; other notices give way
// at once (0).
int noticeHoldMs(const QString& text, int snackBarMs);

// The elapsed-time badge text for a duration in microseconds: "mm:ss" under an hour, "h:mm:ss" from then on.
QString formatElapsed(qint64 microseconds);

} // namespace corvane
