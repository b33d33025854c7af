// bench_devices_panel [DEVICES] [GROUPS]
//
// Fills an account's address book through corvane-server on loopback (default 5,000 devices in
// 200 groups, some online, some with aliases and saved passwords), then measures the devices
// panel: from the "book.list" reply to a drawn panel, and one keystroke in the search field
// (text change, filter and sort, list redrawn), in both layouts. Runs on the platform Qt picks
// (an X display when DISPLAY is set, else offscreen).
#include "book/address_book.h"
#include "services.h"
#include "signaling/signaling.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "ui/book/devices_panel.h"
#include "ui/common/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QListView>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

using namespace corvane;

namespace {

void fail(const QString& what) {
    std::fprintf(stderr, "bench_devices_panel: %s\n", qPrintable(what));
    std::exit(1);
}

// The value of a step the benchmark cannot go on without.
template <typename T> T need(const QFuture<T>& future, const char* what) {
    const QString failure = test::outcome(future, 120000);
    if (!failure.isEmpty())
        fail(QStringLiteral("%1: %2").arg(what, failure));
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

// Sends all requests at once and waits for every reply.
void pipeline(Signaling& signaling, const QList<std::pair<QString, QJsonObject>>& requests,
              const char* what) {
    QList<QFuture<QJsonObject>> replies;
    for (const auto& [type, fields] : requests)
        replies.append(signaling.request(type, fields));
    for (auto& reply : replies)
        need(reply, what);
}

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

qint64 rssKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

struct Stats {
    QList<double> values;
    double median() {
        std::sort(values.begin(), values.end());
        return values.isEmpty() ? 0 : values[values.size() / 2];
    }
    double max() const { return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int deviceCount = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int groupCount = argc > 2 ? std::atoi(argv[2]) : 200;
    theme::buildTheme(app);

    QTemporaryDir profile;
    qputenv("CORVANE_PROFILE", profile.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("CORVANE_SERVER_BIN"))
        qputenv("CORVANE_SERVER_BIN", CORVANE_BENCH_SERVER_BIN);
    test::ServerProcess::Options options;
    // The fill sends thousands of requests at once; the per-connection rate limit is for people.
    options.config =
        QJsonObject{{"limits", QJsonObject{{"messagesPerSecond", 1000000}, {"messageBurst", 1000000}}}};
    test::ServerProcess server(options);
    if (!server.start())
        fail(QStringLiteral("the server did not start: ") + server.output());
    server.exportToEnvironment();

    Services services(nullptr);
    Signaling& signaling = services.signaling();
    signaling.setRequestTimeout(std::chrono::minutes(2));
    AddressBook& book = services.book();
    book.setReloadInterval(std::chrono::hours(1));
    signaling.start();
    if (!QTest::qWaitFor([&] { return signaling.id().has_value(); }, 20000))
        fail(QStringLiteral("no registration"));
    need(signaling.registerAccount(QStringLiteral("bench@example.com"), QStringLiteral("segreto-lungo-1")),
         "register");

    // Groups, then devices: most in a group, some with an alias and a saved password.
    QElapsedTimer fillTime;
    fillTime.start();
    QList<std::pair<QString, QJsonObject>> requests;
    for (int g = 0; g < groupCount; ++g)
        requests.append({QStringLiteral("group.create"),
                         {{"name", QStringLiteral("Cliente %1").arg(g, 3, 10, QChar('0'))}}});
    pipeline(signaling, requests, "group.create");
    const QJsonObject listed = need(signaling.request(QStringLiteral("book.list")), "book.list");
    QList<qint64> groupIds;
    for (const QJsonValue& g : listed.value("groups").toArray())
        groupIds.append(g.toObject().value("id").toInteger());

    requests.clear();
    QRandomGenerator random(42);
    QSet<QString> ids{*signaling.id()};
    requests.append({QStringLiteral("book.update"), {{"deviceId", *signaling.id()}}});
    while (ids.size() < deviceCount) {
        const QString id = QString::number(random.bounded(100000000, 999999999));
        if (ids.contains(id))
            continue;
        ids.insert(id);
        const int n = int(ids.size());
        QJsonObject fields{{"deviceId", id}};
        if (n % 10 != 0 && !groupIds.isEmpty())
            fields.insert("groupId", groupIds[n % groupIds.size()]);
        if (n % 3 == 0)
            fields.insert("alias", QStringLiteral("PC reparto %1 sede %2").arg(n).arg(n % 17));
        if (n % 5 == 0)
            fields.insert("credential",
                          QJsonObject{{"salt", "c2FsZS1kaS1wcm92YQ=="}, {"key", "Y2hpYXZlLWRlcml2YXRh"}});
        requests.append({QStringLiteral("book.update"), fields});
    }
    for (qsizetype from = 0; from < requests.size(); from += 1000)
        pipeline(signaling, requests.mid(from, 1000), "book.update");
    const double fillSeconds = fillTime.elapsed() / 1000.0;

    // The raw reply: its round trip and what reading it into the book's records costs.
    QElapsedTimer t;
    t.start();
    const QJsonObject reply = need(signaling.request(QStringLiteral("book.list")), "book.list");
    const double roundTripMs = ms(t.nsecsElapsed());
    const QJsonArray deviceJson = reply.value("devices").toArray();
    Stats parse;
    for (int round = 0; round < 5; ++round) {
        t.restart();
        QList<BookDevice> parsed;
        for (const QJsonValue& d : deviceJson)
            parsed.append(BookDevice::fromJson(d.toObject()));
        parse.values.append(ms(t.nsecsElapsed()));
    }
    const double parseMs = parse.median();

    // The panel's own listener runs between these two: one registered before the panel exists,
    // one after, both looking at the notification that ends a reload.
    QElapsedTimer clock;
    qint64 rebuildStart = 0, rebuildEnd = 0;
    Subscription before = book.addListener([&] {
        if (!book.loading())
            rebuildStart = clock.nsecsElapsed();
    });
    const qint64 rssBefore = rssKiB();
    DevicesPanel panel(services, [](const QString&) {});
    Subscription after = book.addListener([&] {
        if (!book.loading())
            rebuildEnd = clock.nsecsElapsed();
    });
    panel.resize(560, 900);
    panel.show();
    if (!QTest::qWaitForWindowExposed(&panel))
        fail(QStringLiteral("the panel was not shown"));

    // Reply to drawn panel: reading the reply into records, the panel rebuilt from the book's
    // notification, then one paint of the whole panel.
    Stats rebuild, paint, refreshToDrawn;
    for (int round = 0; round < 5; ++round) {
        clock.start();
        need(book.refresh(), "refresh");
        const qint64 painting = clock.nsecsElapsed();
        panel.repaint();
        const qint64 drawn = clock.nsecsElapsed();
        rebuild.values.append(ms(rebuildEnd - rebuildStart));
        paint.values.append(ms(drawn - painting));
        refreshToDrawn.values.append(ms(drawn));
    }
    if (book.devices().size() != deviceCount)
        fail(QStringLiteral("the book holds %1 devices").arg(book.devices().size()));
    const qint64 rssAfter = rssKiB();

    // One keystroke: type a query and delete it again, character by character.
    auto* search = panel.findChild<QLineEdit*>();
    auto keystrokes = [&](Stats& stats) {
        const QString query = QStringLiteral("reparto 12");
        for (int round = 0; round < 3; ++round) {
            for (const QChar c : query) {
                QElapsedTimer k;
                k.start();
                QTest::keyClick(search, c.toLatin1());
                panel.list()->viewport()->repaint();
                stats.values.append(ms(k.nsecsElapsed()));
            }
            for (int i = 0; i < query.size(); ++i) {
                QElapsedTimer k;
                k.start();
                QTest::keyClick(search, Qt::Key_Backspace);
                panel.list()->viewport()->repaint();
                stats.values.append(ms(k.nsecsElapsed()));
            }
        }
    };
    // Where a keystroke's time goes: the search rule alone, the list model reset, a list paint.
    Stats searchOnly, resetOnly, paintOnly;
    {
        const DeviceSearch prepared(book.devices());
        const QString query = QStringLiteral("reparto 12");
        for (int n = 1; n <= query.size(); ++n) {
            QElapsedTimer k;
            k.start();
            const QList<int> rows = prepared.visible(Filter::all(), query.left(n));
            searchOnly.values.append(ms(k.nsecsElapsed()));
            k.restart();
            panel.model()->setRows(prepared.devices(), rows, {});
            resetOnly.values.append(ms(k.nsecsElapsed()));
            k.restart();
            panel.list()->viewport()->repaint();
            paintOnly.values.append(ms(k.nsecsElapsed()));
        }
    }
    Stats expanded, natural;
    keystrokes(expanded);
    panel.setExpand(false);
    keystrokes(natural);

    std::printf("bench_devices_panel on %s: %d devices, %d groups (filled through the server in %.1f s)\n",
                qPrintable(QGuiApplication::platformName()), deviceCount, groupCount, fillSeconds);
    std::printf("  book.list round trip (server, transfer, JSON): %.1f ms\n", roundTripMs);
    std::printf("  reading the reply into records: %.1f ms\n", parseMs);
    const double replyToDrawn = parseMs + rebuild.median() + paint.median();
    std::printf(
        "  reply to drawn panel: %.1f ms = reading %.1f + panel rebuilt %.1f (median of 5, max %.1f) + "
        "paint %.1f\n",
        replyToDrawn, parseMs, rebuild.median(), rebuild.max(), paint.median());
    std::printf("  refresh() called to drawn panel, round trip included: median %.1f ms\n",
                refreshToDrawn.median());
    std::printf("  one search keystroke, expanded list: median %.2f ms, max %.2f ms (%lld keys)\n",
                expanded.median(), expanded.max(), qlonglong(expanded.values.size()));
    std::printf("  of which: search rule %.2f ms, list model reset %.2f ms, list paint %.2f ms (medians)\n",
                searchOnly.median(), resetOnly.median(), paintOnly.median());
    std::printf("  one search keystroke, list at natural height: median %.2f ms, max %.2f ms\n",
                natural.median(), natural.max());
    std::printf("  resident memory of the panel with the book loaded: %lld KiB more\n",
                qlonglong(rssAfter - rssBefore));
    return 0;
}
