/*
 * Checks how a name sent by a peer becomes a file in the receiving folder. safeName() reduces it
 * to one harmless path component of limited length, uniqueFile() then finds the first free
 * numbered variant, and UniqueFileCreator finds and opens such a file in one step, remembering
 * where it left off. The tests work on real temporary folders and open files with NewOnly, which
 * fails if the name exists, so a name wrongly reported as free shows up as a failed open.
 */
#include "session/file_names.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane;

class TestFileNames : public QObject {
    Q_OBJECT
private slots:
    void safeNameKeepsFilesInsideTheFolder_data() {
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("stored");
        QTest::newRow("parent traversal") << "../../etc/passwd"
                                          << "passwd";
        QTest::newRow("absolute path") << "/etc/shadow"
                                       << "shadow";
        QTest::newRow("windows path") << "C:\\Users\\x\\a.txt"
                                      << "a.txt";
        // Both slashes separate, whatever their mix, and the part after the last one counts.
        QTest::newRow("mixed separators") << "a/..\\b/../c.txt"
                                          << "c.txt";
        QTest::newRow("reserved characters") << "a<b>.txt"
                                             << "a_b_.txt";
        // Five reserved characters follow the x, and each gives one underscore.
        QTest::newRow("all reserved") << "x:\"|?*"
                                      << "x_____";
        // Nothing follows the last slash, so the fallback name is used and not "folder".
        QTest::newRow("ends in slash") << "folder/"
                                       << "file";
        QTest::newRow("dot dot") << ".."
                                 << "file";
        QTest::newRow("dot") << "."
                             << "file";
        QTest::newRow("dot dot after slash") << "x/.."
                                             << "file";
        // The spaces go before the check for dots: "  ..  " is trimmed to "..", which then falls
        // back to "file".
        QTest::newRow("dot dot with spaces") << "  ..  "
                                             << "file";
        QTest::newRow("spaces only") << "    "
                                     << "file";
        QTest::newRow("empty") << ""
                               << "file";
        // A tab is also white space, yet the result is "_" and not "file": controls are replaced
        // before the ends are trimmed.
        QTest::newRow("one tab") << "\t"
                                 << "_";
        // The string is joined from pieces because a plain C string would end at the NUL.
        QTest::newRow("NUL and newline")
            << QStringLiteral("a") + QChar(0) + QStringLiteral("b\nc") << "a_b_c";
        QTest::newRow("trimmed") << "  report.pdf "
                                 << "report.pdf";
        QTest::newRow("hidden name kept") << ".profile"
                                          << ".profile";
        QTest::newRow("unicode kept")
            << QString::fromUtf16(u"città è.txt") << QString::fromUtf16(u"città è.txt");
        // A half of a surrogate pair has no file name form: two such names would share one file.
        QTest::newRow("lone high surrogate")
            << QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b.txt") << "a_b.txt";
        QTest::newRow("lone low surrogate at the end") << QStringLiteral("a.txt") + QChar(0xDC00) << "a.txt_";
        QTest::newRow("surrogate pair kept")
            << QString::fromUtf16(u"\U0001F600.png") << QString::fromUtf16(u"\U0001F600.png");
        // Controls that show nothing yet change how the name reads.
        QTest::newRow("right-to-left override")
            << QString::fromUtf16(u"fattura\u202Efdp.exe") << "fattura_fdp.exe";
        QTest::newRow("C1 controls") << QString::fromUtf16(u"a\u007Fb\u0085c\u009F.txt") << "a_b_c_.txt";
        QTest::newRow("isolates") << QString::fromUtf16(u"\u2066a\u2067b\u2068c\u2069.txt") << "_a_b_c_.txt";
        // Five marks in a row after the z give five underscores: they are replaced one by one, not
        // merged.
        QTest::newRow("embeddings and marks")
            << QString::fromUtf16(u"x\u202Ay\u202Bz\u202C\u202D\u200E\u200F\u061C.pdf") << "x_y_z_____.pdf";
        QTest::newRow("line separators") << QString::fromUtf16(u"a\u2028b\u2029.txt") << "a_b_.txt";
        // U+00A0 comes right after the C1 range. It is trimmed here as leading white space, not
        // turned into an underscore.
        QTest::newRow("latin letters past C1 kept")
            << QString::fromUtf16(u"\u00A0\u00E8.txt") << QString::fromUtf16(u"\u00E8.txt");
        // Past 240 bytes the name is cut, whole characters only, and the extension stays.
        QTest::newRow("long ASCII") << QString(300, u'a') + ".pdf" << QString(236, u'a') + ".pdf";
        // The extension takes 4 of the 240 bytes. The other 236 hold 118 letters of two bytes.
        QTest::newRow("long two-byte")
            << QString(200, QChar(0xE8)) + ".txt" << QString(118, QChar(0xE8)) + ".txt";
        // 236 bytes hold 78 characters of three bytes, 234 in all. The 2 bytes left over stay
        // unused, since a 79th would have to be split.
        QTest::newRow("long three-byte")
            << QString(100, QChar(0x20AC)) + ".txt" << QString(78, QChar(0x20AC)) + ".txt";
        // 236 / 4 gives 59 characters, each a surrogate pair that must not be cut in half.
        QTest::newRow("long four-byte") << QString::fromUtf16(u"\U0001F600").repeated(70) + ".png"
                                        << QString::fromUtf16(u"\U0001F600").repeated(59) + ".png";
        QTest::newRow("long without extension") << QString(300, u'x') << QString(240, u'x');
        // An extension this long cannot be saved by shortening the stem, so the name is cut at its
        // end: 2 + 238 = 240 bytes.
        QTest::newRow("long extension is not kept") << "a." + QString(300, u'b') << "a." + QString(238, u'b');
        // 236 + 4 is exactly 240, which must pass unchanged.
        QTest::newRow("exactly at the limit") << QString(236, u'c') + ".doc" << QString(236, u'c') + ".doc";
        // The leading dot does not start an extension, so the cut falls at the end: 1 + 239 = 240.
        QTest::newRow("long hidden name") << "." + QString(300, u'h') << "." + QString(239, u'h');
    }
    void safeNameKeepsFilesInsideTheFolder() {
        QFETCH(QString, received);
        QFETCH(QString, stored);
        const QString name = safeName(received);
        QCOMPARE(name, stored);
        // These checks hold for every row, apart from the exact name expected.
        QVERIFY(!name.contains(QLatin1Char('/')));
        QVERIFY(!name.contains(QChar(0)));
        QVERIFY(name != QLatin1String(".") && name != QLatin1String(".."));
        QVERIFY(name.toUtf8().size() <= maxSafeNameBytes);
        // U+FFFD would be the trace of a character cut in the middle and decoded again.
        QVERIFY(!name.contains(QChar(QChar::ReplacementCharacter)));
        // The file system takes it, and with the longest number the session may append.
        QTemporaryDir dir;
        // The suffix is 15 bytes long, so a name of 240 bytes grows to 255, the usual limit for
        // one file name on Linux.
        for (const QString& stored : {name, name + QStringLiteral(" (999999999999)")}) {
            QFile file(dir.filePath(stored));
            QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::NewOnly), qPrintable(file.errorString()));
        }
    }

    void uniqueFileCountsUp_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("expected"); // first free name after 0, 1, 2 takings
        QTest::newRow("extension") << "report.pdf"
                                   << QStringList{"report.pdf", "report (1).pdf", "report (2).pdf"};
        QTest::newRow("hidden") << ".profile" << QStringList{".profile", ".profile (1)", ".profile (2)"};
        // The number goes before the last dot, so just ".gz" counts as the extension.
        QTest::newRow("two dots") << "archive.tar.gz"
                                  << QStringList{"archive.tar.gz", "archive.tar (1).gz",
                                                 "archive.tar (2).gz"};
        QTest::newRow("no extension") << "README" << QStringList{"README", "README (1)", "README (2)"};
        // The final dot alone is treated as the extension and stays at the end.
        QTest::newRow("trailing dot") << "notes." << QStringList{"notes.", "notes (1).", "notes (2)."};
    }
    void uniqueFileCountsUp() {
        QFETCH(QString, name);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        for (const QString& next : expected) {
            // uniqueFile() names a path without creating it. The open below takes the name, and
            // without it the next round would get the same path again.
            const QString path = uniqueFile(dir.path(), name);
            QCOMPARE(path, dir.path() + QLatin1Char('/') + next);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        }
    }

    // A long run of taken numbers (a folder that received the same name many times) is crossed
    // in few probes, and a creator that remembers its last number needs a constant few per file.
    void manySameNamedFilesCostLittle() {
        QTemporaryDir dir;
        const int existing = 3000;
        // Makes 3001 files: "a.txt" for k = 0, then "a (1).txt" to "a (3000).txt".
        for (int k = 0; k <= existing; ++k) {
            QFile file(dir.filePath(k == 0 ? QStringLiteral("a.txt") : QStringLiteral("a (%1).txt").arg(k)));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        }
        QCOMPARE(uniqueFile(dir.path(), QStringLiteral("a.txt")),
                 dir.filePath(QStringLiteral("a (3001).txt")));

        // One creator serves the whole loop, since its memory is what is tested. The limit below
        // comes to 540 probes for 500 files: one for each file and 40 for finding the end of the
        // existing run.
        UniqueFileCreator creator;
        const int created = 500;
        for (int i = 1; i <= created; ++i) {
            QString error;
            const auto file = creator.create(dir.path(), QStringLiteral("a.txt"), &error);
            QVERIFY2(file, qPrintable(error));
            // The numbers run without gaps from 3001 to 3500.
            QCOMPARE(file->fileName(), dir.filePath(QStringLiteral("a (%1).txt").arg(existing + i)));
            QVERIFY(file->isOpen());
        }
        // Counting up from 1 for every file would take over a million probes.
        QVERIFY2(creator.probes() <= 40 + created, qPrintable(QString::number(creator.probes())));

        // A name taken behind the creator's back is skipped, never opened.
        QFile intruder(dir.filePath(QStringLiteral("a (3501).txt")));
        // 3501 is the very number the creator would hand out next.
        QVERIFY(intruder.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        intruder.write("theirs");
        intruder.close();
        QString error;
        auto next = creator.create(dir.path(), QStringLiteral("a.txt"), &error);
        QVERIFY(next);
        QCOMPARE(next->fileName(), dir.filePath(QStringLiteral("a (3502).txt")));
        // Still the 6 bytes of "theirs": the file was neither truncated nor written to.
        QCOMPARE(intruder.size(), 6);
    }

    void creatorNeverFollowsLinksAndReportsErrors() {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("elsewhere"));
        // The link's target does not exist, so opening "b.txt" for writing through the link would
        // create "elsewhere".
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("b.txt"))));
        UniqueFileCreator creator;
        QString error;
        auto file = creator.create(dir.path(), QStringLiteral("b.txt"), &error);
        QVERIFY(file);
        QCOMPARE(file->fileName(), dir.filePath(QStringLiteral("b (1).txt")));
        QVERIFY(!QFile::exists(target));

        auto missing =
            creator.create(dir.filePath(QStringLiteral("no/such/folder")), QStringLiteral("c.txt"), &error);
        // A folder that does not exist has to end in an error with a text, not in a search through
        // ever higher numbers.
        QVERIFY(!missing);
        QVERIFY(!error.isEmpty());
    }

    void uniqueFileTreatsDanglingLinkAsTaken() {
        QTemporaryDir dir;
        // QFile::exists() follows links and answers false for this one, so a check by it alone
        // would call "a.txt" free.
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/nowhere"), dir.path() + QStringLiteral("/a.txt")));
        QCOMPARE(uniqueFile(dir.path(), QStringLiteral("a.txt")), dir.path() + QStringLiteral("/a (1).txt"));
    }
};

QTEST_MAIN(TestFileNames)
#include "test_file_names.moc"
