/*
 * Asks the host program over the system channel whether start at login is available and on,
 * switches it, and runs the one-time offer as a chain of futures. Each stage waits for the reply
 * before it and hands on a bool, and the first false makes the remaining stages fall through
 * without doing anything. The only state kept between runs is one preference, written after an
 * answer or once the feature is found already on.
 */
#include "desktop/autostart.h"

#include "core/channel_names.h"
#include "core/method_channel.h"
#include "core/preferences.h"

#include <QPointer>

namespace corvane {

namespace {

// An absent answer counts as false.
bool asBool(const QVariant& value) {
    return value.isValid() && !value.isNull() && value.toBool();
}

} // namespace

const QString Autostart::askedKey = QStringLiteral("autostart_asked");

QFuture<bool> Autostart::supported(MethodMessenger* messenger) {
    return MethodChannel(systemChannel, messenger)
        .invokeMethod(QStringLiteral("autostartSupported"))
        .then(asBool)
        .onFailed([](const MethodNotImplemented&) { return false; });
}

QFuture<bool> Autostart::enabled(MethodMessenger* messenger) {
    return supported(messenger)
        .then([messenger](bool isSupported) {
            if (!isSupported)
                return QtFuture::makeReadyFuture(false);
            return MethodChannel(systemChannel, messenger)
                .invokeMethod(QStringLiteral("autostartEnabled"))
                .then(asBool);
        })
        .unwrap();
}

QFuture<bool> Autostart::set(MethodMessenger* messenger, bool enabled) {
    return MethodChannel(systemChannel, messenger)
        .invokeMethod(QStringLiteral("setAutostart"), {{QStringLiteral("enabled"), enabled}})
        .then(asBool);
}

QFuture<void> Autostart::askOnce(MethodMessenger* messenger, QObject* context, Offer offer) {
    QPointer<QObject> screen(context);

    return supported(messenger)
        .then([messenger](bool isSupported) -> QFuture<bool> {
            if (!isSupported)
                return QtFuture::makeReadyFuture(false);
            // A key that was never written reads as not asked yet.
            if (Preferences::open()->getBool(askedKey).value_or(false))
                return QtFuture::makeReadyFuture(false);
            // A failed query skips the stages below and reaches the caller through the returned
            // future, leaving the preference unset.
            return enabled(messenger).then([](bool on) {
                if (on) {
                    // The user already chose start at login (in the system settings, say).
                    Preferences::open()->setBool(askedKey, true);
                    return false;
                }
                return true;
            });
        })
        .unwrap()
        .then([screen, offer](bool shouldAsk) -> QFuture<bool> {
            // Without its screen there is nobody to ask: the offer comes again at the next start.
            if (!shouldAsk || screen.isNull() || !offer)
                return QtFuture::makeReadyFuture(false);
            return offer(screen.data()).then([](bool answer) {
                // Recorded only once an answer arrives, yes or no alike, so an offer that fails
                // midway is made again at a later start.
                Preferences::open()->setBool(askedKey, true);
                return answer;
            });
        })
        .unwrap()
        .then([messenger](bool allowed) -> QFuture<void> {
            // False also covers unsupported, asked before, already on and no screen.
            if (!allowed)
                return QtFuture::makeReadyFuture();
            // A refusal of the system is not the offer's business: the settings can retry.
            return set(messenger, true).then([](bool) {}).onFailed([](const MethodCallError&) {});
        })
        .unwrap();
}

} // namespace corvane
